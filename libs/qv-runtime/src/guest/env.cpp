/*
 * Reads the runtime's QV_ environment variables and turns them into typed settings that are cached
 * for the process. `read` gets a variable as UTF-8 text and returns nothing when it is unset or
 * not valid Unicode. The reading rules (trim, number parsers, list splitting) and the per-switch
 * parsers work only on the `Raw` value they are given. Each accessor passes a capture-less lambda
 * to `once`, whose `EnvSwitch` runs it on the first call: `from` reads the variable and parses it,
 * and `from_noted` also writes a WARN line when the value is not taken as written. Switches that
 * name a file open a `TraceFile`, which is never closed.
 */
#include "guest/env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "guest/log.hpp"
#include "system_error.hpp"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qv::env {
namespace {

// One code point from the front of `s`, with its length in bytes; {-1, 1} for a byte that does
// not start a well-formed sequence.
struct CodePoint {
    int32_t value;
    // Number of bytes the caller skips: the whole sequence when valid, 1 when not, so a scan
    // always moves forward.
    size_t length;
};

// `s` must not be empty, since byte 0 is read unchecked. Lead bytes C2-DF start 2-byte sequences,
// E0-EF 3-byte and F0-F4 4-byte; every other lead byte, including C0, C1 and bare continuation
// bytes, fails. Example: C3 A9 gives value 3 and need 1, then (3 << 6) | 0x29 = 0xE9, length 2.
CodePoint decode_front(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t c = b(0);
    if (c < 0x80) return {c, 1};
    size_t need;
    int32_t value;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2, value = c & 0x0F;
        // E0 needs A0-BF next, so 3-byte forms below U+0800 fail; ED needs 80-9F, so the
        // surrogates D800-DFFF fail.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3, value = c & 0x07;
        // F0 needs 90-BF next, so 4-byte forms below U+10000 fail; F4 needs 80-8F, so nothing
        // above U+10FFFF is decoded.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {-1, 1};
    }
    // A sequence cut off by the end of the text counts as one bad byte.
    if (s.size() < need + 1) return {-1, 1};
    for (size_t i = 1; i <= need; ++i) {
        uint8_t d = b(i);
        // Only the first continuation byte uses the narrowed lo/hi range; any later one must be
        // 80-BF.
        if (d < (i == 1 ? lo : 0x80) || d > (i == 1 ? hi : 0xBF)) return {-1, 1};
        value = value << 6 | (d & 0x3F);
    }
    return {value, need + 1};
}

#if !defined(_WIN32)
// Used only on non-Windows systems, where the environment holds raw bytes; an empty text is valid.
bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        auto cp = decode_front(s);
        if (cp.value < 0) return false;
        s.remove_prefix(cp.length);
    }
    return true;
}
#endif

// Unicode's White_Space property.
bool is_space(int32_t c) {
    // A bad byte decodes as -1, which matches none of these, so trimming stops at it.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The Raw views the string inside `v`, so `v` must outlive it; parsers copy anything they keep.
Raw as_raw(const std::optional<std::string>& v) { return v ? Raw(*v) : Raw(); }

// Reads the variable now and hands its raw value to a parser.
template <typename F>
auto from(const char* name, F parse) {
    // The variable is read on every call; caching happens only in `once`.
    auto v = read(name);
    return parse(as_raw(v));
}

// The first n - 1 parts split at ",", and the rest as the last part; each trimmed.
std::vector<std::string_view> split_n(std::string_view s, size_t n) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < n) {
        size_t comma = s.find(',');
        if (comma == std::string_view::npos) break;
        parts.push_back(trim(s.substr(0, comma)));
        s.remove_prefix(comma + 1);
    }
    parts.push_back(trim(s));
    return parts;
}

// A shift by 64 is undefined for a 64-bit value, so 64 bits is handled on its own. Example: 8 bits
// gives 255.
uint64_t max_of(unsigned bits) { return bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1; }

// Items that are not decimal numbers fitting `bits` are dropped without notice: "3,x,5" gives 3
// and 5.
std::vector<uint64_t> usable_numbers(std::string_view s, unsigned bits) {
    std::vector<uint64_t> out;
    for (auto item : split_list(s))
        if (auto n = parse_decimal(item, bits)) out.push_back(*n);
    return out;
}

}  // namespace

std::optional<std::string> read(const char* name) {
#if defined(_WIN32)
    // Each byte of the name becomes one UTF-16 unit, which maps correctly only for ASCII names.
    std::wstring wname;
    for (const char* p = name; *p; ++p)
        wname.push_back(static_cast<wchar_t>(static_cast<uint8_t>(*p)));
    std::wstring value(256, L'\0');
    for (;;) {
        // A return of 0 means either an empty value or a missing variable, so the error code is
        // cleared first to tell the two apart.
        SetLastError(ERROR_SUCCESS);
        DWORD n =
            GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            // Any error other than "not found" is read as an empty value.
            value.clear();
            break;
        }
        // On success `n` excludes the terminating zero, so a result shorter than the buffer is the
        // whole value.
        if (n < value.size()) {
            value.resize(n);
            break;
        }
        // The buffer was too small and `n` is the size needed. The loop retries, and retries again
        // if the variable grew in between.
        value.assign(n, L'\0');  // n counts the terminating zero here
    }
    // UTF-16 to UTF-8; an unpaired surrogate is not valid text.
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        uint32_t c = static_cast<uint16_t>(value[i]);
        // A high surrogate must be followed by a low one. Example: D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= value.size()) return std::nullopt;
            uint32_t d = static_cast<uint16_t>(value[i + 1]);
            if (d < 0xDC00 || d > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        // The UTF-8 length follows the code point's range: 1 byte below 0x80, 2 below 0x800, 3
        // below 0x10000, otherwise 4.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
#else
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string value(v);
    // Invalid bytes make the variable count as unset, as on Windows.
    if (!valid_utf8(value)) return std::nullopt;
    return value;
#endif
}

// ---------------------------------------------------------------------------------------------
// Reading rules.

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        // A bad byte decodes as -1, which is not space, so trimming stops there.
        auto cp = decode_front(s);
        if (!is_space(cp.value)) break;
        s.remove_prefix(cp.length);
    }
    while (!s.empty()) {
        // Steps back over at most three continuation bytes to reach the lead byte of the last code
        // point.
        size_t start = s.size() - 1;
        while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
            --start;
        auto cp = decode_front(s.substr(start));
        // The decoded length must reach exactly to the end, or the tail is not one whole code
        // point and trimming stops. Example: 61 C2 A0 steps back from index 2 to 1 and decodes
        // U+00A0 with length 2, leaving "a".
        if (cp.length != s.size() - start || !is_space(cp.value)) break;
        s.remove_suffix(cp.length);
    }
    return s;
}

std::optional<uint64_t> parse_decimal(std::string_view s, unsigned bits) {
    // No trimming is done here; callers that want it trim first. Leading zeros are accepted.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    const uint64_t max = max_of(bits);
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests v*10 + d > max without overflow. With 8 bits and "256": after "25", (255 - 6) / 10
        // = 24 and 25 > 24, so nothing. For "255": (255 - 5) / 10 = 25, which passes, giving 255.
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<uint64_t> parse_hex(std::string_view s, unsigned bits) {
    // Only a lowercase "0x" is stripped, so "0X1" fails at 'X'. "0x" alone leaves an empty text
    // and gives nothing.
    if (s.starts_with("0x")) s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
    const uint64_t max = max_of(bits);
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<uint64_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // The same overflow test as parse_decimal, in base 16.
        if (v > (max - d) / 16) return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}

std::optional<double> parse_fraction(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    size_t digits = 0, dots = 0;
    // Only digits and dots pass this scan, so exponents, "inf", "nan" and a second sign never
    // reach from_chars.
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++dots;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0 || dots > 1) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    // The text must be used up completely, or it is refused.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}

// SIZE_MAX removes the limit on parts, so every comma splits.
std::vector<std::string_view> split_list(std::string_view s) { return split_n(s, SIZE_MAX); }

bool presence(Raw raw) { return raw.has_value(); }

bool word_flag(Raw raw, std::string_view word) { return raw && trim(*raw) == word; }

// Unset gives true here but false in not_zero. Both trim, so " 0 " is off for both. The comparison
// is by text, so "00" is on.
bool default_on(Raw raw) { return !raw || trim(*raw) != "0"; }

bool not_zero(Raw raw) { return raw && trim(*raw) != "0"; }

std::optional<bool> on_off(Raw raw) {
    if (!raw) return std::nullopt;
    auto v = trim(*raw);
    // Words are matched exactly and are case-sensitive: "ON" is not given.
    if (v == "1" || v == "on") return true;
    if (v == "0" || v == "off") return false;
    return std::nullopt;
}

uint64_t number(Raw raw, unsigned bits, uint64_t fallback, bool trimmed) {
    if (!raw) return fallback;
    // With `trimmed` false, " 5" is not a number and gives the fallback.
    return parse_decimal(trimmed ? trim(*raw) : *raw, bits).value_or(fallback);
}

std::optional<uint64_t> optional_number(Raw raw, unsigned bits) {
    if (!raw) return std::nullopt;
    return parse_decimal(trim(*raw), bits);
}

bool has_word(Raw raw, std::string_view word) {
    if (!raw) return false;
    // split_list trims each part, so "a, noorder" matches "noorder". The match is case-sensitive.
    for (auto part : split_list(*raw))
        if (part == word) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Values not taken as written.

std::optional<std::string> on_off_line(std::string_view name, Raw raw, std::optional<bool> parsed,
                                       std::string_view words, std::string_view setting) {
    // No line when the variable is unset or the parser understood it.
    if (!raw || parsed) return std::nullopt;
    return adjusted_line(name, *raw, fmt::format("not {}", words), fmt::format("{} stays in force", setting));
}

// ---------------------------------------------------------------------------------------------
// Parsers of single switches.

std::optional<Peek> parse_peek_item(std::string_view item) {
    // Example: "100:*A0:20" gives frame 100 (decimal), address 0xA0 marked indirect, and count
    // 0x20 = 32 (hex). Text without a colon is refused.
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Each part is trimmed: "100 : *A0 : 20" reads as "100:*A0:20".
    auto frame = parse_decimal(trim(item.substr(0, colon)), 64);
    if (!frame) return std::nullopt;
    auto rest = item.substr(colon + 1);
    size_t colon2 = rest.find(':');
    auto address_text = trim(rest.substr(0, colon2));
    bool indirect = address_text.starts_with('*');
    if (indirect) address_text.remove_prefix(1);
    auto address = parse_hex(address_text, 32);
    if (!address) return std::nullopt;
    Peek p;
    p.frame = *frame;
    // The address fits in 32 bits, so the top bit is free for the indirect mark.
    p.address_word = *address | (indirect ? Peek::kIndirect : 0);
    if (colon2 != std::string_view::npos) {
        // An unusable count keeps the default of 64 and does not refuse the item.
        if (auto count = parse_hex(trim(rest.substr(colon2 + 1)), 32))
            p.count = static_cast<uint32_t>(*count);
    }
    return p;
}

std::vector<Peek> parse_peek(Raw raw) {
    std::vector<Peek> peeks;
    if (!raw) return peeks;
    // Unusable items are dropped and the rest are kept.
    for (auto item : split_list(trim(*raw)))
        if (auto p = parse_peek_item(item)) peeks.push_back(*p);
    return peeks;
}

std::optional<bool> parse_native(Raw raw) {
    if (raw) {
        auto v = trim(*raw);
        // "native" and "glide" are checked before the plain on/off words. An unset variable gives
        // nothing.
        if (v == "native") return true;
        if (v == "glide") return false;
    }
    return on_off(raw);
}

// Unset or unknown values count as on; only "0" or "off" turn it off.
bool parse_on_unless_off(Raw raw) { return on_off(raw) != false; }

std::optional<std::string> parse_text(Raw raw) {
    if (!raw) return std::nullopt;
    return std::string(trim(*raw));
}

std::optional<std::string> parse_folder(Raw raw) {
    if (!raw || trim(*raw).empty()) return std::nullopt;
    return std::string(trim(*raw));
}

std::optional<std::string> parse_unless_blank(Raw raw) {
    if (!raw || trim(*raw).empty()) return std::nullopt;
    // Unlike parse_folder, this returns the value untrimmed; trimming is used only to test for
    // blankness.
    return std::string(*raw);
}

std::optional<uint64_t> parse_above_zero(Raw raw, unsigned bits) {
    auto n = optional_number(raw, bits);
    // A value of 0 counts the same as unset.
    if (n && *n > 0) return n;
    return std::nullopt;
}

std::optional<VisEditHighlight> parse_visedit_highlight(Raw raw) {
    if (!raw) return std::nullopt;
    // Splits only at the first comma, so "1,2,3" leaves "2,3" as the second part, which fails.
    auto parts = split_n(trim(*raw), 2);
    if (parts.size() != 2) return std::nullopt;
    auto a = parse_decimal(parts[0], 16);
    auto b = parse_decimal(parts[1], 16);
    if (!a || !b) return std::nullopt;
    return VisEditHighlight{static_cast<uint16_t>(*a), static_cast<uint16_t>(*b)};
}

std::optional<VisEditTestEdit> parse_visedit_test_edit(Raw raw) {
    if (!raw) return std::nullopt;
    auto items = split_list(trim(*raw));
    // Needs exactly six items: a 64-bit number, four 16-bit values, then a flag that is on for any
    // nonzero number.
    if (items.size() != 6) return std::nullopt;
    VisEditTestEdit e;
    auto first = parse_decimal(items[0], 64);
    if (!first) return std::nullopt;
    e.first = *first;
    for (size_t i = 0; i < 4; ++i) {
        auto v = parse_decimal(items[i + 1], 16);
        if (!v) return std::nullopt;
        e.values[i] = static_cast<uint16_t>(*v);
    }
    auto on = parse_decimal(items[5], 64);
    if (!on) return std::nullopt;
    e.on = *on != 0;
    return e;
}

std::optional<std::array<double, 4>> parse_probe_box(Raw raw) {
    if (!raw) return std::nullopt;
    std::vector<double> values;
    for (auto item : split_list(trim(*raw)))
        if (auto v = parse_fraction(item)) values.push_back(*v);
    if (values.size() != 4) return std::nullopt;
    return std::array<double, 4>{values[0], values[1], values[2], values[3]};
}

uint32_t parse_kind_mask(Raw raw) {
    if (!raw) return 0;
    uint32_t mask = 0;
    // Numbers of 31 and above all set bit 31. Example: "0,3,40" gives bits 0, 3 and 31, which is
    // 0x80000009.
    for (uint64_t n : usable_numbers(trim(*raw), 64)) mask |= uint32_t{1} << (n < 31 ? n : 31);
    return mask;
}

DynTest parse_dyn_test(Raw vis_log, Raw dyn_test) {
    // A QV_NATIVE_VIS_LOG value other than "0" turns the test on by itself and records that;
    // otherwise QV_NATIVE_DYN_TEST must be exactly "1".
    if (not_zero(vis_log)) return {true, true};
    return {word_flag(dyn_test, "1"), false};
}

SmokeOptions parse_smoke(Raw raw) {
    SmokeOptions o;
    // Unset gives ordering and dissolving on and hidden off.
    o.ordering = !has_word(raw, "noorder");
    o.dissolving = !has_word(raw, "nodissolve");
    o.hidden = has_word(raw, "hide");
    return o;
}

std::optional<SmokeLogRange> parse_smoke_log(Raw raw) {
    if (!raw) return std::nullopt;
    // Unusable items are skipped, so "x,5" starts at 5. A set variable with no numbers gives {0,
    // no end}, and numbers after the second are ignored.
    auto numbers = usable_numbers(trim(*raw), 64);
    SmokeLogRange r;
    if (!numbers.empty()) r.first = numbers[0];
    if (numbers.size() > 1) r.end = numbers[1];
    return r;
}

std::optional<DynCheck> parse_dyn_check(Raw raw) {
    if (!raw) return std::nullopt;
    auto items = split_list(trim(*raw));
    DynCheck c;
    // split_list always returns at least one item, so items[0] exists. An unusable frame gives
    // 1500, and an unusable object gives nothing, meaning all objects.
    c.frame = parse_decimal(items[0], 64).value_or(1500);
    if (items.size() > 1) c.object = parse_decimal(items[1], 64);
    return c;
}

std::optional<ExtractCheck> parse_extract_check(Raw raw) {
    if (!raw) return std::nullopt;
    // The split stops after two commas, so the text may contain commas: "10,2,a,b" gives text
    // "a,b". An empty text stays none.
    auto parts = split_n(trim(*raw), 3);
    ExtractCheck c;
    c.frame = parse_decimal(parts[0], 64).value_or(1500);
    if (parts.size() > 1) c.second = parse_decimal(parts[1], 64);
    if (parts.size() > 2 && !parts[2].empty()) c.text = std::string(parts[2]);
    return c;
}

std::optional<DumpWorld> parse_dump_world(Raw raw) {
    if (!raw) return std::nullopt;
    auto items = split_list(trim(*raw));
    DumpWorld d;
    // The text is the first item and may be empty. An unusable frame gives 1700.
    d.text = std::string(items[0]);
    if (items.size() > 1) d.frame = parse_decimal(items[1], 64).value_or(1700);
    if (items.size() > 2) d.interval = parse_decimal(items[2], 64).value_or(1);
    // An interval of 0, written out or parsed, is raised to 1.
    if (d.interval == 0) d.interval = 1;
    return d;
}

std::optional<NearCheck> parse_near_check(Raw raw) {
    if (!raw) return std::nullopt;
    auto items = split_list(trim(*raw));
    // Needs two numbers and a non-empty third item. Extra items that are not numbers are skipped.
    if (items.size() < 3) return std::nullopt;
    auto a = parse_decimal(items[0], 64);
    auto b = parse_decimal(items[1], 64);
    if (!a || !b || items[2].empty()) return std::nullopt;
    NearCheck c{*a, *b, std::string(items[2]), {}};
    for (size_t i = 3; i < items.size(); ++i)
        if (auto n = parse_decimal(items[i], 64)) c.more.push_back(*n);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Files.

std::filesystem::path path_from_utf8(std::string_view utf8) {
    // Building the path from char8_t makes the bytes read as UTF-8 and not in the narrow system
    // encoding.
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::unique_ptr<TraceFile> TraceFile::create(std::string_view utf8_path) {
    auto made = make(utf8_path);
    // Drops the error text that make gives.
    return made ? std::move(*made) : nullptr;
}

std::expected<std::unique_ptr<TraceFile>, std::string> TraceFile::make(std::string_view utf8_path) {
    if (utf8_path.empty()) return std::unexpected(std::string("the file name is empty"));
    auto path = path_from_utf8(utf8_path);
#if defined(_WIN32)
    // CREATE_ALWAYS empties an existing file.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::unexpected(platform::system_error_text(GetLastError()));
    // The handle is kept as intptr_t so that the header does not need windows.h.
    return std::unique_ptr<TraceFile>(new TraceFile(reinterpret_cast<intptr_t>(h)));
#else
    // O_TRUNC empties an existing file, and O_CLOEXEC keeps the descriptor out of programs started
    // with exec.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(platform::system_error_text(static_cast<unsigned long>(errno)));
    return std::unique_ptr<TraceFile>(new TraceFile(fd));
#endif
}

// The constructor runs only after a successful open, so the handle is always open here.
TraceFile::~TraceFile() {
#if defined(_WIN32)
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
    ::close(static_cast<int>(handle_));
#endif
}

void TraceFile::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    write_locked(text);
}

// The caller must hold mutex(). Partial writes are continued; an error or a write of no bytes
// drops the rest of the text.
void TraceFile::write_locked(std::string_view text) {
#if defined(_WIN32)
    while (!text.empty()) {
        DWORD done = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(),
                       static_cast<DWORD>(text.size()), &done, nullptr) ||
            done == 0)
            return;
        text.remove_prefix(done);
    }
#else
    while (!text.empty()) {
        ssize_t n = ::write(static_cast<int>(handle_), text.data(), text.size());
        // A write cut short by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
#endif
}

// ---------------------------------------------------------------------------------------------
// The switches.

namespace {

// The one switch behind each accessor: every lambda is its own type, so each gets its own.
template <auto Compute>
const auto& once() {
    // constinit needs EnvSwitch's constexpr constructor, so the static is set up before any
    // dynamic initialization. The unary + turns the capture-less lambda into the function pointer
    // that EnvSwitch stores.
    static constinit EnvSwitch<decltype(Compute())> s(+Compute);
    return s.get();
}

// Lives as long as the process. One that cannot be made is said in the log, with what is lost.
TraceFile* create_trace_file(const char* name, Raw raw, std::string_view what) {
    // Unset leaves the file off without a log line. A set but blank value fails in make, which
    // logs "the file name is empty".
    if (!raw) return nullptr;
    auto made = TraceFile::make(trim(*raw));
    // The unique_ptr gives up ownership, so the file stays open until the process ends.
    if (made) return made->release();
    log::warn("{}", adjusted_line(name, *raw, fmt::format("cannot create the file ({})", made.error()),
                                  fmt::format("no {} is written", what)));
    return nullptr;
}

// Reads the variable, says in the log when its value is not taken as written, and returns what
// the parser makes of it.
template <typename F, typename L>
auto from_noted(const char* name, F parse, L line) {
    // The variable is read once here, so the warning line and the parser see the same text.
    auto v = read(name);
    if (auto text = line(as_raw(v))) log::warn("{}", *text);
    return parse(as_raw(v));
}

}  // namespace

const std::vector<Peek>& peek() {
    return once<[] { return from("QV_PEEK", parse_peek); }>();
}
bool observe_input() {
    return once<[] { return from("QV_OBSERVE_INPUT", presence); }>();
}
uint64_t observe_n() {
    return once<[] {
        // The value is parsed untrimmed, with a default of 4.
        return from("QV_OBSERVE_N", [](Raw r) { return number(r, 64, 4, false); });
    }>();
}
TraceFile* state_trace() {
    return once<[] {
        return from("QV_STATE_TRACE", [](Raw r) { return create_trace_file("QV_STATE_TRACE", r, "state trace"); });
    }>();
}
TraceFile* io_log() {
    return once<[] {
        return from("QV_IOLOG", [](Raw r) { return create_trace_file("QV_IOLOG", r, "I/O log"); });
    }>();
}
bool debug_bg() {
    return once<[] { return from("QV_DEBUG_BG", presence); }>();
}
bool restore_each() {
    return once<[] { return from("QV_RESTORE_EACH", presence); }>();
}
uint32_t parse_interp_steps(Raw raw) {
    // Example: "5000" gives 1000 and "abc" gives 0. The value is not trimmed.
    return static_cast<uint32_t>(std::min<uint64_t>(number(raw, 32, 0, false), kMaxInterpSteps));
}
std::optional<std::string> interp_steps_line(Raw raw) {
    if (!raw) return std::nullopt;
    // Parsed untrimmed, as in parse_interp_steps, so the warning agrees with the value in force.
    const auto n = parse_decimal(*raw, 32);
    if (!n)
        return adjusted_line("QV_INTERP_STEPS", *raw, "not a whole number from 0 to 4294967295",
                             "no in-between frames are drawn in fixed mode (0)");
    if (*n > kMaxInterpSteps)
        return adjusted_line("QV_INTERP_STEPS", *raw, fmt::format("the most is {}", kMaxInterpSteps),
                             fmt::format("{} in-between frames per step are in force", kMaxInterpSteps));
    return std::nullopt;
}
uint32_t interp_steps() {
    return once<[] { return from_noted("QV_INTERP_STEPS", parse_interp_steps, interp_steps_line); }>();
}
const std::optional<std::filesystem::path>& dump_textures() {
    return once<[] {
        // An unset or blank value gives no folder; otherwise the UTF-8 text becomes a path.
        auto folder = from("QV_DUMP_TEXTURES", parse_folder);
        return folder ? std::optional(path_from_utf8(*folder)) : std::nullopt;
    }>();
}
const std::optional<std::string>& dyn_cull() {
    return once<[] { return from("QV_DYN_CULL", parse_text); }>();
}
std::optional<bool> native() {
    return once<[] {
        return from_noted("QV_NATIVE", parse_native, [](Raw r) {
            // The parser runs a second time inside the line function to learn whether the value
            // was understood.
            return on_off_line("QV_NATIVE", r, parse_native(r), "1, on, native, 0, off or glide", "[graphics] renderer");
        });
    }>();
}
bool camera_near() {
    return once<[] { return from("QV_CAMERA_NEAR", parse_on_unless_off); }>();
}
bool camera_mirror() {
    return once<[] { return from("QV_CAMERA_MIRROR", parse_on_unless_off); }>();
}
const std::optional<std::string>& camera_log() {
    return once<[] { return from("QV_CAMERA_LOG", parse_unless_blank); }>();
}
std::optional<uint64_t> camera_probe() {
    return once<[] {
        return from("QV_CAMERA_PROBE", [](Raw r) { return optional_number(r, 64); });
    }>();
}
std::optional<uint64_t> native_probe() {
    return once<[] {
        return from("QV_NATIVE_PROBE", [](Raw r) { return optional_number(r, 64); });
    }>();
}
std::optional<uint64_t> native_camlog() {
    return once<[] {
        return from("QV_NATIVE_CAMLOG", [](Raw r) { return parse_above_zero(r, 64); });
    }>();
}
bool native_vis() {
    return once<[] {
        return from("QV_NATIVE_VIS", [](Raw r) { return word_flag(r, "lists"); });
    }>();
}
bool native_vis_nolist() {
    return once<[] {
        return from("QV_NATIVE_VIS_NOLIST", [](Raw r) { return word_flag(r, "last"); });
    }>();
}
bool native_vis_cellcheck() {
    return once<[] {
        return from("QV_NATIVE_VIS_CELLCHECK", [](Raw r) { return word_flag(r, "1"); });
    }>();
}
bool native_vis_scale() {
    return once<[] { return from("QV_NATIVE_VIS_SCALE", default_on); }>();
}
bool native_vis_log() {
    return once<[] { return from("QV_NATIVE_VIS_LOG", not_zero); }>();
}
bool native_sky_log() {
    return once<[] {
        return from("QV_NATIVE_SKY_LOG", [](Raw r) { return word_flag(r, "1"); });
    }>();
}
bool native_grounded() {
    return once<[] { return from("QV_NATIVE_GROUNDED", default_on); }>();
}
bool native_dynamics() {
    return once<[] { return from("QV_NATIVE_DYNAMICS", default_on); }>();
}
bool menu_probe() {
    return once<[] { return from("QV_MENU_PROBE", presence); }>();
}
uint8_t visedit_log() {
    return once<[] {
        // A value above 255 or unusable gives 0.
        return static_cast<uint8_t>(from("QV_VISEDIT_LOG", [](Raw r) { return number(r, 8, 0); }));
    }>();
}
std::optional<VisEditHighlight> visedit_test_highlight() {
    return once<[] { return from("QV_VISEDIT_TEST_HIGHLIGHT", parse_visedit_highlight); }>();
}
std::optional<VisEditTestEdit> visedit_test_edit() {
    return once<[] { return from("QV_VISEDIT_TEST_EDIT", parse_visedit_test_edit); }>();
}
bool native_dyn_vis() {
    return once<[] { return from("QV_NATIVE_DYN_VIS", default_on); }>();
}
std::optional<uint64_t> dyn_vis_probe() {
    return once<[] {
        return from("QV_DYN_VIS_PROBE", [](Raw r) { return optional_number(r, 64); });
    }>();
}
std::optional<uint64_t> dyn_probe() {
    return once<[] {
        return from("QV_DYN_PROBE", [](Raw r) { return optional_number(r, 64); });
    }>();
}
std::optional<std::array<double, 4>> dyn_probe_box() {
    return once<[] { return from("QV_DYN_PROBE_BOX", parse_probe_box); }>();
}
uint32_t dyn_info() {
    return once<[] {
        // A 32-bit number, 0 when unset or unusable.
        return static_cast<uint32_t>(from("QV_DYN_INFO", [](Raw r) { return number(r, 32, 0); }));
    }>();
}
uint32_t dyn_hide() {
    return once<[] { return from("QV_DYN_HIDE", parse_kind_mask); }>();
}
DynTest dyn_test() {
    return once<[] {
        // Both variables are read together on the first call. QV_NATIVE_VIS_LOG is also cached
        // separately by native_vis_log.
        auto vis_log = read("QV_NATIVE_VIS_LOG");
        auto dyn_test = read("QV_NATIVE_DYN_TEST");
        return parse_dyn_test(as_raw(vis_log), as_raw(dyn_test));
    }>();
}
SmokeOptions smoke() {
    return once<[] { return from("QV_SMOKE", parse_smoke); }>();
}
std::optional<SmokeLogRange> smoke_log() {
    return once<[] { return from("QV_SMOKE_LOG", parse_smoke_log); }>();
}
std::optional<DynCheck> dyn_check() {
    return once<[] { return from("QV_DYN_CHECK", parse_dyn_check); }>();
}
std::optional<DynCheck> dyn_interp_check() {
    // Same form and defaults as QV_DYN_CHECK.
    return once<[] { return from("QV_DYN_INTERP_CHECK", parse_dyn_check); }>();
}
const std::optional<ExtractCheck>& extract_check() {
    return once<[] { return from("QV_EXTRACT_CHECK", parse_extract_check); }>();
}
const std::optional<DumpWorld>& dump_world() {
    return once<[] { return from("QV_DUMP_WORLD", parse_dump_world); }>();
}
const std::optional<NearCheck>& near_check() {
    return once<[] { return from("QV_NEAR_CHECK", parse_near_check); }>();
}

}  // namespace qv::env
