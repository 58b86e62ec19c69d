// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#include "frame/output.h"

#include <windows.h>

// The library's own entry point: no C runtime is linked, so this plays its part. It binds the output
// stream before the entry-point function runs and writes out what the stream holds after it.
namespace {

// Only the start-up routine calls it, so it has no linkage of its own: folded into its one caller, it
// needs no code (nor, on x64, unwind data) of its own in the image.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    // Nothing for any reason: no start-up, no allocation, nothing closed at detach.
    return TRUE;
}

} // namespace

extern "C" BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        frame::BindStandardOutput();
    }
    const BOOL result = DllMain(instance, reason, reserved);
    if (reason == DLL_PROCESS_DETACH) {
        // A non-null reserved pointer says that the process is ending rather than unloading the library.
        if (reserved != nullptr) {
            frame::FlushOutputAtProcessEnd();
        } else {
            frame::ReleaseOutput();
        }
    }
    return result;
}
