// TALQ tools: Clang's thread-safety attributes, so the compiler checks which
// lock guards which field (clang -Wthread-safety). Every macro is empty for
// other compilers (GCC, mingw, MSVC), where the annotations are comments.
//
// Thread safety: declarations only.
#ifndef TALQ_TOOLS_THREADSAFETY_H_
#define TALQ_TOOLS_THREADSAFETY_H_

#if defined(__clang__)
#define OVLEN_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define OVLEN_THREAD_ANNOTATION_(x)
#endif

// A type whose objects are locks, named `x` in the compiler's messages.
#define OVLEN_CAPABILITY(x) OVLEN_THREAD_ANNOTATION_(capability(x))
// A type that holds a lock for its own lifetime (a guard).
#define OVLEN_SCOPED_CAPABILITY OVLEN_THREAD_ANNOTATION_(scoped_lockable)
// A field read or written only with the given lock held.
#define OVLEN_GUARDED_BY(x) OVLEN_THREAD_ANNOTATION_(guarded_by(x))
// A pointer whose pointee is read or written only with the given lock held.
#define OVLEN_PT_GUARDED_BY(x) OVLEN_THREAD_ANNOTATION_(pt_guarded_by(x))
// A function its callers call with the given locks held.
#define OVLEN_REQUIRES(...) OVLEN_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
// A function its callers call with the given locks held at least shared.
#define OVLEN_REQUIRES_SHARED(...) OVLEN_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// A function that takes the given locks (or, on a guard, the one it holds).
#define OVLEN_ACQUIRE(...) OVLEN_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
// A function that takes the given locks shared (readers beside readers).
#define OVLEN_ACQUIRE_SHARED(...) OVLEN_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
// A function that releases the given locks (or, on a guard, the one it holds).
#define OVLEN_RELEASE(...) OVLEN_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
// A function that releases the given locks held shared.
#define OVLEN_RELEASE_SHARED(...) OVLEN_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
// A function that takes the lock when it returns the given value.
#define OVLEN_TRY_ACQUIRE(...) OVLEN_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
// A function its callers must not call with the given locks held.
#define OVLEN_EXCLUDES(...) OVLEN_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
// A function that returns a reference to the given lock.
#define OVLEN_RETURN_CAPABILITY(x) OVLEN_THREAD_ANNOTATION_(lock_returned(x))
// Turns the analysis off for one function it cannot follow; say why beside it.
#define OVLEN_NO_THREAD_SAFETY_ANALYSIS OVLEN_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // TALQ_TOOLS_THREADSAFETY_H_
