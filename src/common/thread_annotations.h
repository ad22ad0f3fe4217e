#pragma once
// Clang's thread-safety attributes: which lock guards which field, and what a function needs
// held. Checked by clang with -Wthread-safety; other compilers read them as nothing.

#if defined(__clang__)
#define PARLOTTA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PARLOTTA_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) PARLOTTA_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY PARLOTTA_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) PARLOTTA_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) PARLOTTA_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) PARLOTTA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PARLOTTA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PARLOTTA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PARLOTTA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PARLOTTA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PARLOTTA_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) PARLOTTA_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS PARLOTTA_THREAD_ATTRIBUTE(no_thread_safety_analysis)
