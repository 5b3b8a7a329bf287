// The lock annotations live in the platform layer, beside the annotated mutex.
#pragma once

#include "server/platform/thread_annotations.h"
