#pragma once

// A lock that is ready as a zero-initialised static, so it needs nothing from the entry point, and
// that uses only an atomic exchange and Sleep, both available on Windows XP.
namespace frame {

class Lock {
public:
    void Acquire();
    bool TryAcquire();
    void Release();

private:
    volatile long held_ = 0;
};

class LockGuard {
public:
    explicit LockGuard(Lock& lock)
        : lock_(lock)
    {
        lock_.Acquire();
    }
    ~LockGuard() { lock_.Release(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& lock_;
};

} // namespace frame
