// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The Vantoril developers

// The gtest main of the stress programs. Their standard output belongs to the probe's ping lines
// (the DLL binds its output to it at load, and ctest sends it to a file), so the test report goes to
// stderr through a printer of its own.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class StderrPrinter : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override
    {
        std::fprintf(stderr, "[ RUN      ] %s.%s\n", test.test_suite_name(), test.name());
    }

    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (result.type() == testing::TestPartResult::kSuccess) {
            return;
        }
        std::fprintf(stderr, "%s:%d: %s\n%s\n", result.file_name() ? result.file_name() : "?",
            result.line_number(), result.skipped() ? "Skipped" : "Failure", result.message());
    }

    void OnTestEnd(const testing::TestInfo& test) override
    {
        const testing::TestResult& result = *test.result();
        const char* verdict = result.Skipped() ? "  SKIPPED " : result.Passed() ? "       OK " : "  FAILED  ";
        std::fprintf(stderr, "[%s] %s.%s (%lld ms)\n", verdict, test.test_suite_name(), test.name(),
            static_cast<long long>(result.elapsed_time()));
    }

    void OnTestProgramEnd(const testing::UnitTest& unit) override
    {
        std::fprintf(stderr, "[==========] %d tests: %d passed, %d skipped, %d failed\n",
            unit.test_to_run_count(), unit.successful_test_count(), unit.skipped_test_count(),
            unit.failed_test_count());
    }
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new StderrPrinter);
    return RUN_ALL_TESTS();
}
