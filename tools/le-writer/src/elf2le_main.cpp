// elf2le: turns an i386 ELF executable linked with `ld --emit-relocs` into an LE executable.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lewriter.hpp"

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

bool parse_u32(std::string_view text, uint32_t& out) {
    if (text.empty()) return false;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * base + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFull) return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// A system message without its line end or full stop.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The system's reason for a failed C library call (its errno).
std::string reason(int error) { return error == 0 ? "input/output error" : trimmed(std::strerror(error)); }

// The whole file, or the system's reason why it cannot be read.
std::expected<std::vector<uint8_t>, std::string> read_all(const std::string& path) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::unexpected(reason(errno));
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
    const int error = errno;
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::unexpected(reason(error));
    return bytes;
}

// Writes the bytes to `path`; the system's reason when that fails (the file is then removed).
std::expected<void, std::string> write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return std::unexpected(reason(errno));
    const bool complete = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int error = errno;
    const bool closed = std::fclose(f) == 0;
    if (complete && closed) return {};
    if (complete) error = errno;
    std::remove(path.c_str());
    return std::unexpected(reason(error));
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
            } else if (!parse_u32(v, options.stack_size)) {
                return usage(fmt::format("--stack-size {} is not a number", v));
            }
        } else if (a == "-h" || a == "--help") {
            fmt::print("{}", kUsage);
            return 0;
        } else if (a.size() > 1 && a[0] == '-') {
            return usage(fmt::format("unknown option {}", a));
        } else {
            positional.emplace_back(a);
        }
    }
    if (positional.size() != 2) return usage("expected an input and an output file");
    const std::string& in_path = positional[0];
    const std::string& out_path = positional[1];

    auto elf = read_all(in_path);
    if (!elf) {
        fmt::print(stderr, "elf2le: cannot read {}: {}\n", in_path, elf.error());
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

    // Written next to the target and renamed over it, so that a failed run leaves no half file.
    const std::string tmp = out_path + ".tmp";
    if (auto w = write_all(tmp, written->bytes); !w) {
        fmt::print(stderr, "elf2le: cannot write {}: {}\n", out_path, w.error());
        return 1;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, out_path, ec);
    if (ec) {
        const std::string why = trimmed(ec.message());
        std::filesystem::remove(tmp, ec);
        fmt::print(stderr, "elf2le: cannot write {}: {}\n", out_path, why);
        return 1;
    }
    return 0;
}
