// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// Child program of the output channel tests: loads the library, connects to a port on 127.0.0.1
// (the probe prints, then the connection is refused), unloads the library, and reports what it saw
// to a file, pausing at each step until the parent has looked at its standard output.
//
// Usage: dll_out_child PORT REPORT EVENTS
// EVENTS names four events: EVENTS.probed and EVENTS.unloaded are set here; EVENTS.resume and
// EVENTS.exit are waited for, each at most kWaitMs.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kWaitMs = 60000;

const char* KindOf(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return "none";
    }
    switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
        return "disk";
    case FILE_TYPE_PIPE:
        return "pipe";
    case FILE_TYPE_CHAR:
        return "char";
    default:
        return "unknown";
    }
}

void Signal(const std::string& events, const char* name)
{
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, (events + "." + name).c_str());
    if (event != nullptr) {
        SetEvent(event);
        CloseHandle(event);
    }
}

void Await(const std::string& events, const char* name)
{
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, (events + "." + name).c_str());
    if (event != nullptr) {
        WaitForSingleObject(event, kWaitMs);
        CloseHandle(event);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string events = argv[3];
    const char* standardOutput = KindOf(GetStdHandle(STD_OUTPUT_HANDLE));

    HMODULE library = LoadLibraryA("Vantoril.dll");
    if (library == nullptr) {
        return 3;
    }
    using Connect = int(WINAPI*)(const char*, int);
    const auto connect =
        reinterpret_cast<Connect>(reinterpret_cast<void*>(GetProcAddress(library, "_QBL_Connect@8")));
    const int handle = connect != nullptr ? connect("127.0.0.1", port) : -1;
    Signal(events, "probed");
    Await(events, "resume");
    const bool unloaded = FreeLibrary(library) != 0;
    Signal(events, "unloaded");

    FILE* report = std::fopen(argv[2], "wb");
    if (report != nullptr) {
        std::fprintf(report, "stdout=%s connect=%d unloaded=%d\n", standardOutput, handle, unloaded);
        std::fclose(report);
    }
    Await(events, "exit");
    return 0;
}
