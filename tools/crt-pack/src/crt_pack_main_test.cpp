// The crt-pack command run as a user runs it, in a folder of its own: what it prints, its exit
// status and the files it leaves there.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "crtpack.hpp"
#include "testing.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct PackRun {
    int status = -1;
    std::string out, err;
    std::set<std::string> files;  // what the working folder holds afterwards
};

// crt-pack with `args`, in an empty working folder.
PackRun crt_pack(const std::string& args) {
    testing::TempDir work, logs;
    const std::string emulator = QV_EMULATOR;
    std::string command = "cd " + testing::shell_quote(work.path().string()) + " && ";
    if (!emulator.empty()) command += testing::shell_quote(emulator) + " ";
    command += testing::shell_quote(QV_CRT_PACK) + " " + args + " 2>" + testing::shell_quote((logs / "err").string());
    PackRun r;
    auto result = testing::run(command);
    r.status = result.status;
    r.out = result.output;
    const auto err = testing::read_file(logs / "err");
    r.err.assign(err.begin(), err.end());
    for (const auto& e : fs::directory_iterator(work.path())) {
        if (e.path().filename() != "out.pak") {
            r.files.insert(e.path().filename().string());
            continue;
        }
        // The test pack with the placeholder code of the builds without a shader compiler.
        const auto expected = crtpack::write(crtpack::test_pack());
        r.files.insert(testing::read_file(e.path()) == expected.bytes ? "out.pak (the test pack)" : "out.pak (other bytes)");
    }
    return r;
}

constexpr const char* kUsage =
    "usage: crt-pack OUT.pak\n"
    "  writes the test pack of the project's own CRT shaders to OUT.pak\n"
    "  -h, --help   show this text\n";

TEST(CrtPackCommand, UsageErrorsAndTheFileWritten) {
    const std::set<std::string> none;
    const std::set<std::string> pack{"out.pak (the test pack)"};
    struct Case {
        std::string args;
        int status;
        std::string out, err;
        std::set<std::string> files;
    } cases[] = {
        {"--help", 0, kUsage, "", none},
        {"-h", 0, kUsage, "", none},
        {"out.pak --help", 0, kUsage, "", none},
        {"-x", 2, "", std::string("crt-pack: unknown option -x\n") + kUsage, none},
        {"out.pak --force", 2, "", std::string("crt-pack: unknown option --force\n") + kUsage, none},
        {"-", 2, "", std::string("crt-pack: unknown option -\n") + kUsage, none},
        {"", 2, "", std::string("crt-pack: expected one output file\n") + kUsage, none},
        {"a.pak b.pak", 2, "", std::string("crt-pack: expected one output file\n") + kUsage, none},
        {"out.pak", 0, "", "", pack},
        {"./-name.pak", 0, "", "", {"-name.pak"}},
        {"missing/out.pak", 1, "", "crt-pack: cannot write missing/out.pak: No such file or directory\n", none},
    };
    for (const auto& c : cases) {
        const PackRun r = crt_pack(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.files, c.files) << c.args;
    }
}

}  // namespace
}  // namespace qv
