/*
 * Parses the line-based visibility edit text into VisEdits, builds an edit file's path from a
 * folder and an identity, and hashes a cell list table into that identity. parse_vis_file walks
 * the text one line at a time. It splits each line that is neither blank nor a comment into words
 * and acts on the first word. The small helpers above it trim text, split it into words and read
 * bounded decimals. fnv1a64 and edits_path share no state with the parser.
 */
#include "visedit.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cctype>

namespace qv::visedit {
namespace {

// The six ASCII whitespace characters, tested directly without any locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Splits on runs of whitespace and never yields an empty word, so a trimmed non-empty line always
// gives at least one word.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Unsigned 32-bit decimal, a leading "+" allowed.
std::optional<uint32_t> number(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    // Once one '+' is stripped, a second sign or an empty remainder is refused, so "++5", "+-5"
    // and "+" all fail.
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    uint32_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // A value above the uint32_t range sets an error, and trailing characters leave ptr short, so
    // both "99999999999" and "5x" give nothing.
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<uint16_t> cell_number(std::string_view s) {
    const auto v = number(s);
    // Cell coordinates run from 0 to 255, and 256 fails here rather than wrapping.
    if (!v || *v > 255) return std::nullopt;
    return static_cast<uint16_t>(*v);
}

// The length in bytes of the UTF-8 sequence a lead byte starts (1 for anything else).
size_t code_point_length(std::string_view s) {
    const auto b = static_cast<unsigned char>(s.front());
    // Needs a non-empty s, which words guarantees. A lead byte from 0xC0 up starts a 2-, 3- or
    // 4-byte sequence, and every other byte counts as 1. The result is cut to the string's length.
    const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return std::min(n, s.size());
}

}  // namespace

std::string fnv1a64(const visibility::CellListSet& lists, uint32_t statics) {
    // Starts from the FNV-1a offset basis. Each byte is xored in and then multiplied by the FNV
    // prime.
    uint64_t h = 0xcbf29ce484222325ull;
    const auto word = [&h](uint32_t w) {
        for (int i = 0; i < 4; ++i) {
            h ^= (w >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    };
    word(statics);
    // Empty lists are skipped, so a short table hashes like one padded with empty lists. The index
    // and length go in before the entries, so the same entries under another cell, or split across
    // lists differently, give another hash.
    for (size_t i = 0; i < lists.size() && i < 65536; ++i) {
        if (lists[i].empty()) continue;
        word(static_cast<uint32_t>(i));
        word(static_cast<uint32_t>(lists[i].size()));
        for (const uint32_t k : lists[i]) word(k);
    }
    // Zero-padded to 16 hex digits, so the form is fixed whatever the hash value.
    return fmt::format("{:016x}", h);
}

std::optional<std::filesystem::path> edits_path(const std::optional<std::filesystem::path>& folder,
                                                std::string_view identity) {
    if (!folder) return std::nullopt;
    return *folder / "visibility" / fmt::format("{}.vis", identity);
}

std::expected<VisEdits, std::string> parse_vis_file(std::string_view text) {
    VisEdits e;
    size_t line_no = 0;
    size_t at = 0;
    // The <= lets a last line without a final newline still be read. An empty text yields one
    // empty line and stops.
    while (at <= text.size()) {
        // When no newline remains, find returns npos and min turns it into the text's end, which
        // also marks this as the last line.
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Counted before the blank and comment check, so error numbers match physical lines, blank
        // ones included.
        ++line_no;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.starts_with('#')) {
            if (end == text.size()) break;
            continue;
        }
        const auto fail = [line_no](std::string_view word) {
            return std::unexpected(fmt::format("line {}: {}", line_no, word));
        };
        const auto w = words(line);
        // Only the first argument is kept, and a bare "track" sets the field empty. A later track
        // line overwrites an earlier one.
        if (w[0] == "track") {
            e.track = w.size() > 1 ? std::string(w[1]) : std::string();
        } else if (w[0] == "road") {
            const auto along = w.size() > 1 ? number(w[1]) : std::nullopt;
            if (!along) return fail("road along");
            const auto width = w.size() > 2 ? number(w[2]) : std::nullopt;
            if (!width) return fail("road width");
            // Both values must parse before either is stored. Larger values are clamped without an
            // error, so "road +200 40" gives 80 and 16.
            e.road_along = std::min(*along, kMaxRoadAlong);
            e.road_width = std::min(*width, kMaxRoadWidth);
        } else if (w[0] == "cam") {
            const auto row = w.size() > 1 ? cell_number(w[1]) : std::nullopt;
            if (!row) return fail("camera row");
            const auto col = w.size() > 2 ? cell_number(w[2]) : std::nullopt;
            if (!col) return fail("camera column");
            const Cell camera{*row, *col};
            // operator[] creates the entry or reuses the one from an earlier line for the same
            // camera, so several cam lines for one cell accumulate.
            CellEdit& edit = e.cameras[camera];
            for (size_t i = 3; i < w.size(); ++i) {
                // The sign is one whole code point, so a multi-byte character is reported as a bad
                // sign instead of being split.
                const size_t sign_len = code_point_length(w[i]);
                const std::string_view sign = w[i].substr(0, sign_len);
                const std::string_view body = w[i].substr(sign_len);
                const size_t comma = body.find(',');
                if (comma == std::string_view::npos) return fail("cell");
                // The row is checked before the sign. So "5,6" without a sign takes "5" as its
                // sign and fails on the empty row.
                const auto r = cell_number(body.substr(0, comma));
                if (!r) return fail("cell row");
                const auto c = cell_number(body.substr(comma + 1));
                if (!c) return fail("cell column");
                // A cell may end up in both sets, as with "+1,1 -1,1", and the parser keeps both.
                if (sign == "+") {
                    edit.added.insert({*r, *c});
                } else if (sign == "-") {
                    edit.removed.insert({*r, *c});
                } else {
                    return fail("cell sign");
                }
            }
            // An entry still empty after its line is dropped, so "cam 9 9" leaves no camera. An
            // entry filled by an earlier line survives.
            if (edit.added.empty() && edit.removed.empty()) e.cameras.erase(camera);
        } else {
            return fail("unknown line");
        }
        if (end == text.size()) break;
    }
    return e;
}

}  // namespace qv::visedit
