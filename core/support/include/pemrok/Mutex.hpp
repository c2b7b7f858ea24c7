#pragma once

// A mutex and its scoped lock that clang's thread-safety analysis (-Wthread-safety) understands.
// libstdc++'s std::mutex carries no annotations, so members guarded by one are invisible to the
// analysis; with these, a guarded member touched without its lock, or a helper that needs the
// lock called without it, does not compile quietly. Other compilers see plain std::mutex.

#include <mutex>

#if defined(__clang__)
#define PEMROK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PEMROK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define PEMROK_CAPABILITY(name) PEMROK_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its lifetime.
#define PEMROK_SCOPED_CAPABILITY PEMROK_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the given lock held.
#define PEMROK_GUARDED_BY(lock) PEMROK_THREAD_ANNOTATION(guarded_by(lock))
// A pointer member whose target is read or written only with the given lock held.
#define PEMROK_PT_GUARDED_BY(lock) PEMROK_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function called only with the given locks held.
#define PEMROK_REQUIRES(...) PEMROK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the given locks held (it takes them itself).
#define PEMROK_EXCLUDES(...) PEMROK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PEMROK_ACQUIRE(...) PEMROK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PEMROK_RELEASE(...) PEMROK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace pemrok {

class PEMROK_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() PEMROK_ACQUIRE() { mutex_.lock(); }
    void unlock() PEMROK_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction.
class PEMROK_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) PEMROK_ACQUIRE(mutex)
        : mutex_(mutex) {
        mutex_.lock();
    }
    ~MutexLock() PEMROK_RELEASE() { mutex_.unlock(); }

    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

} // namespace pemrok
