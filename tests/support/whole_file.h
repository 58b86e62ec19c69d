#pragma once

// The whole content of a file that another handle may still be writing, for tests that read back what
// a program or the library wrote.
#include <windows.h>

#include <string>

inline std::string ReadWholeFile(const std::string& path)
{
    std::string text;
    HANDLE file = CreateFileA(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return text;
    }
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        text.append(chunk, got);
    }
    CloseHandle(file);
    return text;
}
