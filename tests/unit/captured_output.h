#pragma once

// Binds the library's output stream to a temporary file for the life of the object, so that a test
// reads back the exact bytes written (CR LF and all).
#include "frame/output.h"
#include "whole_file.h"

#include <windows.h>

#include <string>

class CapturedOutput {
public:
    CapturedOutput()
    {
        char directory[MAX_PATH];
        GetTempPathA(sizeof directory, directory);
        GetTempFileNameA(directory, "vto", 0, path_);
        file_ = CreateFileA(path_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        frame::BindOutput(file_);
    }

    ~CapturedOutput()
    {
        frame::BindOutput(INVALID_HANDLE_VALUE);
        CloseHandle(file_);
        DeleteFileA(path_);
    }

    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Everything written so far, after writing out the stream's buffer.
    std::string Text()
    {
        frame::FlushOutput();
        return ReadWholeFile(path_);
    }

private:
    char path_[MAX_PATH] = {};
    HANDLE file_ = INVALID_HANDLE_VALUE;
};
