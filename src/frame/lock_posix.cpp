#include "frame/lock.h"

#include <sched.h>
#include <time.h>

namespace frame {

void Lock::Acquire()
{
    // Spin briefly, then sleep a millisecond at a time: holders keep the lock for one message or one send.
    for (unsigned spins = 0; __atomic_exchange_n(&held_, 1, __ATOMIC_ACQUIRE) != 0; ++spins) {
        if (spins < 64) {
            sched_yield();
        } else {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

bool Lock::TryAcquire() { return __atomic_exchange_n(&held_, 1, __ATOMIC_ACQUIRE) == 0; }

void Lock::Release() { __atomic_store_n(&held_, 0, __ATOMIC_RELEASE); }

} // namespace frame
