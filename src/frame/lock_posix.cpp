#include "frame/lock.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace frame {
namespace {

// A lock is held while it holds the current generation. A forked child starts a generation of its own,
// so a lock that another thread of the parent held at the fork (a thread that the child does not have)
// is free in the child at once.
constinit volatile long generation = 1;

long CurrentGeneration() { return __atomic_load_n(&generation, __ATOMIC_RELAXED); }

void StartNewGeneration() { __atomic_add_fetch(&generation, 1, __ATOMIC_RELAXED); }

__attribute__((constructor)) void FreeLocksInForkedChildren()
{
    pthread_atfork(nullptr, nullptr, StartNewGeneration);
}

} // namespace

void Lock::Acquire()
{
    // Spin briefly, then sleep a millisecond at a time: holders keep the lock for one message or one send.
    for (unsigned spins = 0; !TryAcquire(); ++spins) {
        if (spins < 64) {
            sched_yield();
        } else {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

bool Lock::TryAcquire()
{
    const long current = CurrentGeneration();
    long seen = __atomic_load_n(&held_, __ATOMIC_RELAXED);
    while (seen != current) {
        if (__atomic_compare_exchange_n(&held_, &seen, current, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return true;
        }
    }
    return false;
}

void Lock::Release() { __atomic_store_n(&held_, 0, __ATOMIC_RELEASE); }

} // namespace frame
