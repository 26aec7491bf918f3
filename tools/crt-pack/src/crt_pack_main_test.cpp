// The crt-pack command run as a user runs it, in a folder of its own: what it prints, its exit
// status and the files it leaves there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "crtpack.hpp"
#include "testing.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsageLine = "usage: crt-pack OUT.pak\n";

struct PackRun {
    int status = -1;
    std::string out, err;
    std::set<std::string> files;  // what the working folder holds afterwards
};

// The test pack with the placeholder code of the builds without a shader compiler.
const std::vector<uint8_t>& test_pack() {
    static const auto bytes = crtpack::write(crtpack::test_pack()).bytes;
    return bytes;
}

// What a file holds, in the words of the listing.
std::string described(const fs::path& p) {
    std::error_code ec;
    const auto status = fs::symlink_status(p, ec);
    if (fs::is_symlink(status)) return " (a link)";
    if (fs::is_directory(status)) return " (a folder)";
    if (fs::is_fifo(status)) return " (a pipe)";
    if (fs::is_character_file(status)) return " (a device)";
    const auto bytes = testing::read_file(p);
    if (bytes == test_pack()) return " (the test pack)";
    return " (" + std::string(bytes.begin(), bytes.end()) + ")";
}

// How standard error is collected: in a file, or in the pipe of standard output (where a
// file-size limit does not reach it; `out` is then empty).
enum class Err { file, pipe };

// crt-pack with `args` in the working folder `work`, after the shell commands `before` (such as
// a `ulimit`).
PackRun crt_pack(const std::string& args, const fs::path& work, const std::string& before = "", Err err = Err::file) {
    testing::TempDir logs;
    const std::string emulator = QV_EMULATOR;
    std::string command = "cd " + testing::shell_quote(work.string()) + " && " + before;
    if (!emulator.empty()) command += testing::shell_quote(emulator) + " ";
    command += testing::shell_quote(QV_CRT_PACK) + " " + args;
    command += err == Err::pipe ? " 2>&1" : " 2>" + testing::shell_quote((logs / "err").string());
    PackRun r;
    auto result = testing::run(command);
    r.status = result.status;
    if (err == Err::pipe) {
        r.err = result.output;
    } else {
        r.out = result.output;
        const auto bytes = testing::read_file(logs / "err");
        r.err.assign(bytes.begin(), bytes.end());
    }
    for (const auto& e : fs::directory_iterator(work)) r.files.insert(e.path().filename().string() + described(e.path()));
    return r;
}

// crt-pack with `args` in an empty working folder.
PackRun crt_pack(const std::string& args) {
    testing::TempDir work;
    return crt_pack(args, work.path());
}

TEST(CrtPackCommand, UsageErrorsAndTheFileWritten) {
    const std::set<std::string> none;
    const std::set<std::string> pack{"out.pak (the test pack)"};
    // What the usage asked for prints, and what follows a usage error's own line: the usage.
    enum class Usage { none, out, err };
    struct Case {
        std::string args;
        int status;
        Usage usage;
        std::string err;  // the first line of standard error
        std::set<std::string> files;
    } cases[] = {
        {"--help", 0, Usage::out, "", none},
        {"-h", 0, Usage::out, "", none},
        {"out.pak --help", 0, Usage::out, "", none},
        {"-x", 2, Usage::err, "crt-pack: unknown option -x\n", none},
        {"out.pak --force", 2, Usage::err, "crt-pack: unknown option --force\n", none},
        {"-", 2, Usage::err, "crt-pack: unknown option -\n", none},
        {"", 2, Usage::err, "crt-pack: expected one output file\n", none},
        {"a.pak b.pak", 2, Usage::err, "crt-pack: expected one output file\n", none},
        {"out.pak", 0, Usage::none, "", pack},
        {"./-name.pak", 0, Usage::none, "", {"-name.pak (the test pack)"}},
        {"missing/out.pak", 1, Usage::none, "crt-pack: cannot write missing/out.pak: No such file or directory\n", none},
    };
    for (const auto& c : cases) {
        const PackRun r = crt_pack(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out.starts_with(kUsageLine), c.usage == Usage::out) << c.args << ": " << r.out;
        if (c.usage != Usage::out) {
            EXPECT_EQ(r.out, "") << c.args;
        }
        const std::string after = r.err.substr(std::min(r.err.size(), c.err.size()));
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.args;
        if (c.usage == Usage::err) {
            EXPECT_TRUE(after.starts_with(kUsageLine)) << c.args << ": " << r.err;
        } else {
            EXPECT_EQ(after, "") << c.args;
        }
        EXPECT_EQ(r.files, c.files) << c.args;
    }
}

// A write that fails (here: at the shell's file-size limit of 0 blocks) leaves the pack that was
// there and no other file, also when the path is a link: the link stays and its target keeps
// its pack.
TEST(CrtPackCommand, AFailedWriteLeavesTheOldPack) {
    testing::TempDir work;
    testing::write_file(work / "good.pak", std::string("a good pack"));
    fs::create_symlink("good.pak", work / "link.pak");
    const std::set<std::string> left{"good.pak (a good pack)", "link.pak (a link)"};
    const struct {
        std::string path, err;
    } cases[] = {
        {"good.pak", "crt-pack: cannot write good.pak: File too large\n"},
        {"link.pak", "crt-pack: cannot write good.pak (where link.pak leads): File too large\n"},
    };
    for (const auto& c : cases) {
        const PackRun r = crt_pack(c.path, work.path(), "ulimit -f 0; ", Err::pipe);
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.err, c.err) << c.path;
        EXPECT_EQ(r.files, left) << c.path;
    }
    EXPECT_EQ(fs::read_symlink(work / "link.pak"), fs::path("good.pak"));
}

// What is at the output path and is no file (a device, a pipe, a folder) is refused and left as
// it is; a link is written through: its target gets the whole pack and the link stays a link.
TEST(CrtPackCommand, WhatIsNoFileIsRefusedAndALinkWrittenThrough) {
    testing::TempDir work;
    // A device of our own where the test may make one (as root); otherwise /dev/full, which a
    // process without that right can neither remove nor replace.
    std::string device = "full";
    if (::mknod((work / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) device = "/dev/full";
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0666), 0);
    testing::write_file(work / "folder" / "kept", std::string("a file in the folder"));
    testing::write_file(work / "target.pak", std::string("an old pack"));
    fs::create_symlink("target.pak", work / "link.pak");

    const struct {
        std::string path, err;
    } refused[] = {
        {device, "crt-pack: cannot write " + device + ": it is a device, not a file\n"},
        {"fifo", "crt-pack: cannot write fifo: it is a pipe, not a file\n"},
        {"folder", "crt-pack: cannot write folder: it is a folder, not a file\n"},
    };
    std::set<std::string> left{"fifo (a pipe)", "folder (a folder)", "target.pak (an old pack)", "link.pak (a link)"};
    if (device == "full") left.insert("full (a device)");
    for (const auto& c : refused) {
        const PackRun r = crt_pack(c.path, work.path());
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_EQ(r.err, c.err) << c.path;
        EXPECT_EQ(r.files, left) << c.path;
    }
    EXPECT_EQ(fs::directory_iterator(work / "folder")->path().filename(), "kept");
    EXPECT_EQ(described(work / "folder" / "kept"), " (a file in the folder)");
    if (device == "/dev/full") {
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }

    const PackRun r = crt_pack("link.pak", work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    left.erase("target.pak (an old pack)");
    left.insert("target.pak (the test pack)");
    EXPECT_EQ(r.files, left);
    EXPECT_EQ(fs::read_symlink(work / "link.pak"), fs::path("target.pak"));
}

}  // namespace
}  // namespace qv
