// Test support: objdump as the judge of decoded lengths and Intel-syntax text.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing.hpp"
#include "x86.hpp"

namespace qv::x86::test {

// Bytes from hex text ("0F 1F 00" or "0f1f00").
inline std::vector<uint8_t> hex(std::string_view s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The instruction the hex text decodes to at ip; a failure of the test when it does not decode
// or is not as long as the text.
inline Instruction must_decode(std::string_view h, uint32_t ip = 0x1000) {
    auto bytes = hex(h);
    auto d = decode(bytes, ip);
    if (!d) {
        ADD_FAILURE() << "does not decode: " << h;
        return {};
    }
    EXPECT_EQ(d->length, bytes.size()) << h;
    return *d;
}

inline bool have_objdump() { return qv::testing::have_tool("objdump"); }

// One instruction of an objdump listing.
struct Listed {
    uint32_t address = 0;
    uint32_t length = 0;
    std::string text;  // normalised
};

// Collapses runs of white space to one blank, drops "# comment" tails and writes symbolic
// targets "1234 <name+0x10>" as "0x1234", so that objdump's text compares with ours.
inline std::string normalize(std::string_view s) {
    if (auto h = s.find(" #"); h != std::string_view::npos) s = s.substr(0, h);
    if (auto h = s.find("\t#"); h != std::string_view::npos) s = s.substr(0, h);
    std::string out;
    bool blank = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (c == '<') {  // "1234 <sym>": the address before it becomes 0x1234
            size_t close = s.find('>', i);
            if (close != std::string_view::npos) {
                size_t k = out.size();
                while (k > 0 && std::isxdigit(static_cast<unsigned char>(out[k - 1]))) --k;
                if (k < out.size() && (k == 0 || out[k - 1] == ' ' || out[k - 1] == ',')) out.insert(k, "0x");
                i = close;
                blank = false;
                continue;
            }
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Parses the instruction lines of `objdump -d` output ("  addr:\tbytes\ttext"); continuation
// lines of long instructions add to the previous one's length.
inline std::vector<Listed> parse_listing(std::string_view out) {
    std::vector<Listed> list;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = out.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
        if (line.size() < 4 || !std::isxdigit(static_cast<unsigned char>(line[0]))) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != '\t') continue;
        uint32_t address = 0;
        bool ok = colon > 0;
        for (size_t i = 0; i < colon && ok; ++i) {
            char c = line[i];
            if (c == ' ') continue;
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) ok = false;
            else address = address * 16 + static_cast<uint32_t>(d);
        }
        if (!ok) continue;
        size_t bytes_start = colon + 2;
        size_t tab = line.find('\t', bytes_start);
        std::string_view bytes = line.substr(bytes_start, tab == std::string_view::npos ? std::string_view::npos
                                                                                        : tab - bytes_start);
        uint32_t n = 0;
        for (size_t i = 0; i + 1 < bytes.size(); ++i)
            if (std::isxdigit(static_cast<unsigned char>(bytes[i])) && std::isxdigit(static_cast<unsigned char>(bytes[i + 1])) &&
                (i + 2 >= bytes.size() || bytes[i + 2] == ' ')) {
                ++n;
                ++i;
            }
        if (tab == std::string_view::npos) {
            if (!list.empty() && list.back().address + list.back().length == address) list.back().length += n;
            continue;
        }
        list.push_back({address, n, normalize(line.substr(tab + 1))});
    }
    return list;
}

inline std::optional<std::filesystem::path> first_existing(std::initializer_list<const char*> paths) {
    for (const char* p : paths) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) return std::filesystem::path(p);
    }
    return std::nullopt;
}

// objdump's output for `args` on `file`, run once and kept beside the test program (in the build
// tree, "objdump-cache") under a name made from the arguments and the file's path, size and
// time.
inline std::string objdump_cached(const std::string& args, const std::filesystem::path& file) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    auto time = std::filesystem::last_write_time(file, ec).time_since_epoch().count();
    uint64_t h = 1469598103934665603ull;
    for (char c : fmt::format("{}|{}|{}|{}", args, file.string(), size, time)) {
        h ^= static_cast<uint8_t>(c);
        h *= 1099511628211ull;
    }
    auto cache = qv::testing::beside_program("objdump-cache") / fmt::format("qv-x86-objdump-{:016x}.txt", h);
    if (std::filesystem::file_size(cache, ec) > 0 && !ec) {
        auto bytes = qv::testing::read_file(cache);
        return std::string(bytes.begin(), bytes.end());
    }
    auto tmp = cache;
    tmp += fmt::format(".{}.tmp", std::chrono::steady_clock::now().time_since_epoch().count());
    auto r = qv::testing::run(fmt::format("objdump {} {} > {} 2>/dev/null", args, qv::testing::shell_quote(file.string()),
                                          qv::testing::shell_quote(tmp.string())));
    auto bytes = qv::testing::read_file(tmp);
    if (r.status == 0 && !bytes.empty()) std::filesystem::rename(tmp, cache, ec);
    else std::filesystem::remove(tmp, ec);
    return std::string(bytes.begin(), bytes.end());
}

// File offset and address of a section, from `objdump -h`.
struct Section {
    uint32_t address = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
};

inline std::optional<Section> section(const std::filesystem::path& file, std::string_view name) {
    auto r = qv::testing::run("objdump -h " + qv::testing::shell_quote(file.string()));
    size_t pos = 0;
    const std::string& s = r.output;
    while (pos < s.size()) {
        size_t end = s.find('\n', pos);
        if (end == std::string::npos) end = s.size();
        std::string line = s.substr(pos, end - pos);
        pos = end + 1;
        char sec[64] = {};
        unsigned idx, size, vma, lma, off;
        if (std::sscanf(line.c_str(), "%u %63s %x %x %x %x", &idx, sec, &size, &vma, &lma, &off) == 6 && name == sec)
            return Section{vma, off, size};
    }
    return std::nullopt;
}

// objdump's view of raw 32-bit code placed at `address`.
inline std::vector<Listed> objdump_raw(std::span<const uint8_t> code, uint32_t address) {
    qv::testing::TempDir dir;
    auto file = dir / "code.bin";
    qv::testing::write_file(file, code);
    auto r = qv::testing::run(fmt::format("objdump -D -b binary -m i386 -M intel --insn-width=16 --adjust-vma={:#x} {}",
                                          address, qv::testing::shell_quote(file.string())));
    return parse_listing(r.output);
}

// Our text, normalised as objdump's.
inline std::string text_of(const Instruction& insn) { return normalize(format(insn)); }

}  // namespace qv::x86::test
