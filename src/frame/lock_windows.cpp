// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "frame/lock.h"

#include <windows.h>

namespace frame {

void Lock::Acquire()
{
    // Spin briefly, then give the time slice away: holders keep the lock for one message or one send.
    for (unsigned spins = 0; __atomic_exchange_n(&held_, 1, __ATOMIC_ACQUIRE) != 0; ++spins) {
        Sleep(spins < 64 ? 0 : 1);
    }
}

bool Lock::TryAcquire() { return __atomic_exchange_n(&held_, 1, __ATOMIC_ACQUIRE) == 0; }

void Lock::Release() { __atomic_store_n(&held_, 0, __ATOMIC_RELEASE); }

} // namespace frame
