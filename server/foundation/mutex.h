// The annotated mutex lives in the platform layer.
#pragma once

#include "server/platform/mutex.h"
