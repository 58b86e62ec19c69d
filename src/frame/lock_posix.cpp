// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "frame/lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// What pthread_atfork does, called directly: pthread_atfork is a stub in the static part of the C
// library that passes the module's handle on, and brings a call through the PLT and a frame table
// into the shared object. The handle lets an unload take the fork handler with it.
extern "C" {
int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* module);
[[gnu::visibility("hidden")]] extern void* __dso_handle;
}

namespace frame {
namespace {

// A lock's word holds a generation and a state: free, held, or held with threads asleep on the word.
// A lock is held only while its word holds the current generation. A forked child starts a generation
// of its own, so a lock that another thread of the parent held at the fork (a thread that the child
// does not have) is free in the child at once. Zero is free in every generation.
constexpr int stateBits = 2;
constexpr int stateMask = (1 << stateBits) - 1;
constexpr int held = 1;
constexpr int heldWithSleepers = 2;
constexpr int generationLimit = 1 << (31 - stateBits);

constinit volatile int generation = 1;

int CurrentGeneration() { return __atomic_load_n(&generation, __ATOMIC_RELAXED); }

void StartNewGeneration()
{
    // The generation lives in the word's upper bits; past them it starts over, skipping zero's.
    const int next = CurrentGeneration() + 1;
    __atomic_store_n(&generation, next == generationLimit ? 1 : next, __ATOMIC_RELAXED);
}

__attribute__((constructor)) void FreeLocksInForkedChildren()
{
    __register_atfork(nullptr, nullptr, StartNewGeneration, &__dso_handle);
}

int Word(int generationNow, int state) { return generationNow << stateBits | state; }

bool IsHeld(int word, int generationNow)
{
    return (word & stateMask) != 0 && word >> stateBits == generationNow;
}

void SleepWhileWordIs(int* word, int expected)
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void WakeOneSleeper(int* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void PauseSpinning()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

} // namespace

void Lock::Acquire()
{
    // Holders keep the lock for one message or one send: spin a little without a system call, then
    // sleep in the kernel until a release wakes us. A longer spin polled faster but took the processor
    // from threads reading raw sockets, whose buffers then dropped replies. A thread that took the word
    // from sleepers marks it as still having them, so that its own release wakes the next.
    for (int spins = 0; spins < 100; ++spins) {
        if (TryAcquire()) {
            return;
        }
        PauseSpinning();
    }
    const int generationNow = CurrentGeneration();
    const int sleeping = Word(generationNow, heldWithSleepers);
    while (IsHeld(__atomic_exchange_n(&state_, sleeping, __ATOMIC_ACQUIRE), generationNow)) {
        SleepWhileWordIs(&state_, sleeping);
    }
}

bool Lock::TryAcquire()
{
    const int generationNow = CurrentGeneration();
    int seen = __atomic_load_n(&state_, __ATOMIC_RELAXED);
    while (!IsHeld(seen, generationNow)) {
        if (__atomic_compare_exchange_n(
                &state_, &seen, Word(generationNow, held), true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return true;
        }
    }
    return false;
}

void Lock::Release()
{
    if ((__atomic_exchange_n(&state_, 0, __ATOMIC_RELEASE) & stateMask) == heldWithSleepers) {
        WakeOneSleeper(&state_);
    }
}

} // namespace frame
