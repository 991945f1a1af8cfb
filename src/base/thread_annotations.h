// Lock annotations: which mutex guards a member, which a function needs held or must not
// hold. Under Clang they are its thread-safety attributes, checked by -Wthread-safety in
// the annotation build (scripts/thread-safety, docs/concurrency.md); under g++ they expand
// to nothing.
//
// The mutex named must be a capability (base::Mutex, base::SharedMutex in base/mutex.h):
// std::mutex carries no attributes in libstdc++, so Clang cannot tell when one is held.
#pragma once

#if defined(__clang__)
#define PELTO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PELTO_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (base::Mutex); the argument names its kind in messages.
#define PELTO_CAPABILITY(x) PELTO_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a capability for its lifetime (base::MutexLock).
#define PELTO_SCOPED_CAPABILITY PELTO_THREAD_ANNOTATION(scoped_lockable)

// The member is read and written only with the mutex held.
#define PELTO_GUARDED_BY(x) PELTO_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points to is read and written only with the mutex held.
#define PELTO_PT_GUARDED_BY(x) PELTO_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the mutex (exclusively, or at least shared) when it calls.
#define PELTO_REQUIRES(...) PELTO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PELTO_REQUIRES_SHARED(...) PELTO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold the mutex: the function takes it itself.
#define PELTO_EXCLUDES(...) PELTO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (or gives up) the mutex and returns with it held (or released).
#define PELTO_ACQUIRE(...) PELTO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PELTO_ACQUIRE_SHARED(...) PELTO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define PELTO_RELEASE(...) PELTO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PELTO_RELEASE_SHARED(...) PELTO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define PELTO_RELEASE_GENERIC(...) PELTO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define PELTO_TRY_ACQUIRE(...) PELTO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PELTO_TRY_ACQUIRE_SHARED(...) PELTO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// Tells the analysis the mutex is held here (checked at run time by nothing).
#define PELTO_ASSERT_CAPABILITY(x) PELTO_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the mutex named.
#define PELTO_RETURN_CAPABILITY(x) PELTO_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function, where the locking is sound but beyond what the
// analysis follows; say why beside it.
#define PELTO_NO_THREAD_SAFETY_ANALYSIS PELTO_THREAD_ANNOTATION(no_thread_safety_analysis)
