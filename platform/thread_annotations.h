// Clang's lock annotations; empty for other compilers.
#pragma once

#if defined(__clang__)
// Read by Clang's compile-time lock checking (-Wthread-safety); the attributes change nothing at
// run time.
#define TAV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAV_THREAD_ANNOTATION(x)
#endif

// Marks a class as a lock that the other annotations can name.
#define CAPABILITY(x) TAV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAV_THREAD_ANNOTATION(guarded_by(x))
// Covers the data pointed to; GUARDED_BY covers the pointer itself.
#define PT_GUARDED_BY(x) TAV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock before and after the call; with EXCLUDES it must not hold it.
#define REQUIRES(...) TAV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TAV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) TAV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TAV_THREAD_ANNOTATION(no_thread_safety_analysis)
#define ACQUIRE_SHARED(...) TAV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TAV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
