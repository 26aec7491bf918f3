// elf2le: turns an i386 ELF executable linked with `ld --emit-relocs` into an LE executable.
//
// The input must be a regular file of at most 4 GiB, and the output another file (OUT naming the
// input, by another path or through a link, is a usage error, found before anything is read);
// the output is written to a new file beside
// OUT.exe and renamed over it only when whole (a failed write leaves an existing OUT.exe as it
// was, and removes only the file it made; an interruption by Ctrl-C, SIGTERM or SIGHUP removes
// it too, and the tool then ends by that signal). Exit status: 0 written (or the usage asked for); 1 the
// input cannot be read or converted or the output cannot be written; 2 a usage error.
#include <csignal>
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lewriter.hpp"
#include "whole_file.hpp"

namespace {

constexpr const char* kUsage =
    "usage: elf2le IN.elf OUT.exe [--entry SYMBOL] [--stack-size N]\n"
    "  IN.elf           an i386 executable linked with ld --emit-relocs\n"
    "  --entry SYMBOL   start at SYMBOL instead of the ELF entry point\n"
    "  --stack-size N   bytes of stack above the highest writable object (decimal or 0x hex;\n"
    "                   default 0x10000, 0 for none)\n";

int usage(const std::string& why) {
    fmt::print(stderr, "elf2le: {}\n{}", why, kUsage);
    return 2;
}

// A 32-bit count in decimal or 0x hex, or what is wrong with the text.
std::expected<uint32_t, std::string> parse_u32(std::string_view text) {
    const std::string given(text);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::unexpected(fmt::format("{} is not a number", given));
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::unexpected(fmt::format("{} is not a number", given));
        // Held at one past the largest, so that every digit is still checked.
        v = std::min<uint64_t>(v * base + static_cast<uint64_t>(d), 0x100000000ull);
    }
    if (v > 0xFFFFFFFFull) return std::unexpected(fmt::format("{} is too large: at most 0xffffffff", given));
    return static_cast<uint32_t>(v);
}

// The largest input read: an ELF32 file places every part at a 32-bit offset, and the LE file it
// becomes must stay under 4 GiB (qv::lewriter::write refuses more), so no program it can
// convert is larger.
constexpr uint64_t kLargestInput = 0xFFFFFFFF;

// Whether the two paths lead to one existing file, by the system's identity of the file (device
// and inode; volume and file index on Windows), links followed: the same name, another path to
// it, a symbolic link and a hard link alike. (When either is missing they are not one file; a
// missing input is then refused when it is read.)
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    qv::lewriter::ElfOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--entry" || a == "--stack-size") {
            if (i + 1 >= argc) return usage(fmt::format("{} needs a value", a));
            std::string_view v = argv[++i];
            if (a == "--entry") {
                options.entry_symbol = std::string(v);
            } else if (const auto size = parse_u32(v)) {
                options.stack_size = *size;
            } else {
                return usage(fmt::format("--stack-size {}", size.error()));
            }
        } else if (a == "-h" || a == "--help") {
            fmt::print("{}", kUsage);
            return 0;
        } else if (a.starts_with('-')) {
            // A file name that begins with "-" (a lone "-" too) is taken for a mistyped option:
            // "./-name" names it.
            return usage(fmt::format("unknown option {}", a));
        } else {
            positional.emplace_back(a);
        }
    }
    if (positional.size() > 2)
        return usage(fmt::format("{} is a file too many: expected an input and an output file", positional[2]));
    if (positional.size() != 2) return usage("expected an input and an output file");
    const std::string& in_path = positional[0];
    const std::string& out_path = positional[1];
    // Writing over the input would leave only the output: refused before anything is read.
    if (same_file(in_path, out_path)) {
        return usage(out_path == in_path
                         ? fmt::format("OUT is the input file {}; name another file for the output", in_path)
                         : fmt::format("OUT is the input file: {} is {}; name another file for the output", out_path,
                                       in_path));
    }

#ifdef SIGXFSZ
    // A file-size limit makes the write fail (and the new file be removed) rather than end the
    // program with the new file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // An interruption while the output is written removes the new file rather than leave it.
    qv::platform::remove_new_file_when_interrupted();
    auto elf = qv::platform::read_whole_file(in_path, kLargestInput);
    if (!elf) {
        fmt::print(stderr, "elf2le: {}\n", elf.error());
        return 1;
    }

    auto module = qv::lewriter::from_elf(*elf, options);
    if (!module) {
        fmt::print(stderr, "elf2le: {}: {}\n", in_path, module.error());
        return 1;
    }
    auto written = qv::lewriter::write(*module);
    if (!written) {
        fmt::print(stderr, "elf2le: {}: {}\n", in_path, written.error());
        return 1;
    }

    if (auto w = qv::platform::write_whole_file(out_path, written->bytes); !w) {
        fmt::print(stderr, "elf2le: {}\n", w.error());
        return 1;
    }
    return 0;
}
