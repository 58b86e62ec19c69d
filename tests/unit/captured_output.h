// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

#pragma once

// Binds the library's output stream to a temporary file for the life of the object, so that a test
// reads back the bytes written.
#include "frame/output.h"
#include "whole_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <string>

class CapturedOutput {
public:
    CapturedOutput()
    {
#ifdef _WIN32
        char directory[MAX_PATH];
        GetTempPathA(sizeof directory, directory);
        GetTempFileNameA(directory, "vto", 0, path_);
        file_ = CreateFileA(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
#else
        file_ = mkstemp(path_);
#endif
        frame::BindOutput(file_);
    }

    ~CapturedOutput()
    {
        frame::BindOutput(frame::device::kNone);
#ifdef _WIN32
        CloseHandle(file_);
        DeleteFileA(path_);
#else
        close(file_);
        unlink(path_);
#endif
    }

    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Everything written so far, after writing out the stream's buffer, with its line ends as Windows
    // writes them (CR LF), so that one expectation serves every platform. The line ends that each
    // platform writes are the output stream tests' concern.
    std::string Text()
    {
        frame::FlushOutput();
        const std::string written = ReadWholeFile(path_);
        if (frame::device::kTextModeAddsCarriageReturn) {
            return written;
        }
        std::string shown;
        for (const char c : written) {
            if (c == '\n') {
                shown += '\r';
            }
            shown += c;
        }
        return shown;
    }

private:
#ifdef _WIN32
    char path_[MAX_PATH] = {};
    HANDLE file_ = INVALID_HANDLE_VALUE;
#else
    char path_[32] = "/tmp/vantoril-out-XXXXXX";
    int file_ = -1;
#endif
};
