// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// A lock that is ready as a zero-initialised static, so it needs nothing from the entry point. On
// Windows it uses only an atomic exchange and Sleep, both available on Windows XP; elsewhere its waiters
// sleep on a futex, which takes a 32-bit word.
namespace frame {

class Lock {
public:
    void Acquire();
    bool TryAcquire();
    void Release();

private:
#ifdef _WIN32
    volatile long held_ = 0;
#else
    int state_ = 0;
#endif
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
