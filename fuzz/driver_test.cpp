// The fuzz driver's command line, as a user meets it: each run of a target that accepts every
// input, with what it prints and its exit status.
#include <gtest/gtest.h>

#include <string>

#include "testing.hpp"

namespace {

// The exit status, standard output and standard error of one run of the driver.
struct DriverRun {
    int status = -1;
    std::string out, err;
};

// Runs the check target in a fresh temporary folder, where any artifacts land, through the
// emulator if one is set. args goes into the shell unquoted, so cases can quote for themselves, as
// in --runs ''.
DriverRun driver(const std::string& args) {
    qv::testing::TempDir dir;
    const std::string emulator = QV_EMULATOR;
    std::string command = "cd " + qv::testing::shell_quote(dir.path().string()) + " && ";
    if (!emulator.empty()) command += emulator + " ";
    command += qv::testing::shell_quote(QV_FUZZ_DRIVER_CHECK) + " " + args + " 2>" +
               qv::testing::shell_quote((dir / "err").string());
    const auto r = qv::testing::run(command);
    const auto err = qv::testing::read_file(dir / "err");
    return {r.status, r.output, std::string(err.begin(), err.end())};
}

// Each case must exit with status 2, start standard error with its message, show the usage after
// it and print nothing on standard output.
TEST(FuzzDriver, ANumberIsWholeDigitsOrAUsageErrorNamingItsOption) {
    const struct {
        std::string args;
        std::string said;  // the start of standard error
    } refused[] = {
        {"--runs 1e6", "fuzz: --runs 1e6: not a whole number in digits from 0 to 18446744073709551615\n"},
        {"--runs abc", "fuzz: --runs abc: not a whole number"},
        {"--runs ''", "fuzz: --runs : not a whole number"},
        {"--runs -5", "fuzz: --runs -5: not a whole number"},
        {"--runs ' 5'", "fuzz: --runs  5: not a whole number"},
        {"--seed 18446744073709551616", "fuzz: --seed 18446744073709551616: not a whole number"},
        {"--seed 0x10", "fuzz: --seed 0x10: not a whole number"},
        {"--slow-ms 10ms", "fuzz: --slow-ms 10ms: not a whole number"},
        {"--runs 3 --runs", "fuzz: --runs needs a value\n"},
        {"--artifacts", "fuzz: --artifacts needs a value\n"},
        {"--bogus", "fuzz: unknown option --bogus (a corpus file whose name begins with - is ./--bogus)\n"},
        {"-runs=5", "fuzz: unknown option -runs=5"},
    };
    for (const auto& c : refused) {
        const auto r = driver(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_TRUE(r.err.starts_with(c.said)) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find("\nusage: "), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
}

TEST(FuzzDriver, RunsAsManyMutatedInputsAsAsked) {
    // 00012 checks that leading zeros are digits too; std::stoi turns it into the expected 12.
    for (const char* runs : {"0", "7", "00012"}) {
        // --slow-ms 0 keeps a slow machine from adding the slow-input part to the expected line.
        const auto r = driver(std::string("--runs ") + runs + " --seed 18446744073709551615 --slow-ms 0");
        EXPECT_EQ(r.status, 0) << runs << r.err;
        // Exactly one seed, because the check target registers none and no corpus is given, so
        // main adds the empty input.
        EXPECT_EQ(r.out, "fuzz: seed 18446744073709551615, 1 seeds and corpus files, " + std::to_string(std::stoi(runs)) +
                             " mutated inputs, no faults\n")
            << runs;
    }
}

TEST(FuzzDriver, HelpIsTheUsageOnStandardOutput) {
    // --help wins even when it follows another option.
    for (const char* help : {"--help", "-h", "--runs 3 --help"}) {
        const auto r = driver(help);
        EXPECT_EQ(r.status, 0) << help;
        EXPECT_TRUE(r.out.starts_with("usage: ")) << help << r.out;
        EXPECT_NE(r.out.find("--slow-ms N"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "") << help;
    }
}

}  // namespace
