// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The shared object's own handle for the C library's per-module registrations (the fork handler of the
// locks), and their removal when the object is unloaded: all that the compiler's start files would give
// it, without their code for transactional memory and frame tables, which nothing here uses.
extern "C" {

[[gnu::visibility("hidden")]] void* __dso_handle = &__dso_handle;

void __cxa_finalize(void* handle);
}

namespace {

// After an unload the fork handler would point into unmapped code.
[[gnu::destructor]] void ForgetModuleRegistrations() { __cxa_finalize(&__dso_handle); }

} // namespace
