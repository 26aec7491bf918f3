// The test programs' main: GoogleTest and GoogleMock, and, when QV_TEST_PROGRESS names a file,
// a record of the run in it for cmake/run-tests, one line at a time, each flushed at once so
// that it survives a crash of the program:
//   plan Suite.Case      every case this process is to run (after the filter and the shard)
//   stage set-up         the global environments are being set up
//   stage cases          they are set up: the cases run
//   start Suite.Case     a case begins
//   end Suite.Case passed|failed|skipped
//   stage tear-down      the global environments are being torn down
//   done passed|failed   every case has run and GoogleTest has printed its summary; the verdict
//                        is the program's own (UnitTest::Passed()), which also holds the failures
//                        that belong to no case: a suite's set-up or tear-down, a global environment
//   late failed          GoogleTest was told of a failure after that, while the program ended (a
//                        static object's check, such as a static mock's unmet expectation), which
//                        the exit status no longer shows
// The variable is removed from the environment before any case runs, so that a process a test
// starts (a program that starts itself again) never writes into its parent's record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace {

constexpr const char* kProgressVariable = "QV_TEST_PROGRESS";

// The variable's value, removed from this process's environment and from what its children
// inherit.
std::string take_variable(const char* name) {
    const char* value = std::getenv(name);
    std::string taken = value ? value : "";
#if defined(_WIN32)
    _putenv_s(name, "");
    ::SetEnvironmentVariableA(name, nullptr);
#else
    ::unsetenv(name);
#endif
    return taken;
}

std::string full_name(const ::testing::TestInfo& info) {
    return std::string(info.test_suite_name()) + "." + info.name();
}

class ProgressWriter : public ::testing::EmptyTestEventListener {
public:
    explicit ProgressWriter(const std::string& path) : path_(path) {}
    ~ProgressWriter() override {
        if (file_) std::fclose(file_);
    }

private:
    void line(const std::string& text) {
        if (!file_) return;
        std::fputs((text + "\n").c_str(), file_);
        std::fflush(file_);
    }

    void OnTestProgramStart(const ::testing::UnitTest& unit) override {
        file_ = std::fopen(path_.c_str(), "w");
        if (!file_) {
            std::fprintf(stderr, "test main: cannot write the progress file %s\n", path_.c_str());
            return;
        }
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const auto* suite = unit.GetTestSuite(s);
            for (int t = 0; t < suite->total_test_count(); ++t) {
                const auto* info = suite->GetTestInfo(t);
                if (info->should_run()) line("plan " + full_name(*info));
            }
        }
    }
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override { line("stage set-up"); }
    void OnEnvironmentsSetUpEnd(const ::testing::UnitTest&) override { line("stage cases"); }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest&) override { line("stage tear-down"); }
    void OnTestStart(const ::testing::TestInfo& info) override { line("start " + full_name(info)); }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const auto* result = info.result();
        const char* verdict = result->Failed() ? "failed" : result->Skipped() ? "skipped" : "passed";
        line("end " + full_name(info) + " " + verdict);
    }
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        line(unit.Passed() ? "done passed" : "done failed");
        ended_ = true;
    }
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (ended_ && result.failed()) line("late failed");
    }

    std::string path_;
    std::FILE* file_ = nullptr;
    bool ended_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string progress = take_variable(kProgressVariable);
    ::testing::InitGoogleMock(&argc, argv);
    if (!progress.empty()) ::testing::UnitTest::GetInstance()->listeners().Append(new ProgressWriter(progress));
    return RUN_ALL_TESTS();
}
