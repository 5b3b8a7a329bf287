// Lock-ownership annotations checked by clang's -Wthread-safety (the ThreadSanitizer
// tree builds with clang and makes these warnings errors). Under GCC and mingw they
// expand to nothing, so they cost nothing there.
//
// On a field: GUARDED_BY(mu) (the field itself), PT_GUARDED_BY(mu) (what a pointer
// field points to). On a method: REQUIRES(mu) (the caller holds mu), EXCLUDES(mu) (the
// caller must not hold it, the method takes it), ACQUIRE/RELEASE (the method takes or
// lets go of it). On a lock type: CAPABILITY, and SCOPED_CAPABILITY for a guard that
// holds a lock for its lifetime. NO_THREAD_SAFETY_ANALYSIS turns the check off for one
// function; each use says why.
#pragma once

#if defined(__clang__)
#define VESSOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESSOR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VESSOR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VESSOR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VESSOR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VESSOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VESSOR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VESSOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VESSOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VESSOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VESSOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VESSOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VESSOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VESSOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VESSOR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VESSOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VESSOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VESSOR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VESSOR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VESSOR_THREAD_ANNOTATION(no_thread_safety_analysis)
