/*
 * Turns a CUE sheet's text into a Sheet of files, tracks, table-of-contents entries and track
 * lines. `parse` goes through the text line by line: FILE adds a path under the base folder, TRACK
 * opens a pending track on the latest file, and INDEX and PREGAP fill in that track. It then
 * checks the pending tracks and lays each file's tracks out on the disc, asking `file_size` for
 * each file's length. Last, each TOC entry gets a length that runs to the next entry's start.
 * `time_text` and `parse_time` convert between minutes:seconds:frames and sector counts, at 75
 * sectors a second.
 */
#include "cue.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace qv::cue {
namespace {

using disc::DiscError;

std::unexpected<DiscError> fail(std::string text) { return std::unexpected(DiscError::message(std::move(text))); }

// A decimal number with an optional leading "+", at most max.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
    // A lone "+" becomes empty here and is refused like an empty string.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after every digit keeps `v` at or below `max` before the next multiply, so `v *
        // 10` cannot wrap a u64. Example with max 255: "256" fails at its last digit, when v
        // becomes 256.
        if (v > max) return std::nullopt;
    }
    return v;
}

// Only ASCII letters change, so keywords and modes match in any case, such as "track" or
// "Mode1/2352".
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// White space (Unicode White_Space) separates tokens; a double quote toggles quoting and is
// dropped; empty tokens are dropped.
std::vector<std::string> split_tokens(std::string_view line) {
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    size_t pos = 0;
    // Bytes of an invalid code point go into the current token as they are. Inside quotes white
    // space stays in the token, so `FILE "a b.bin" BINARY` gives FILE, a b.bin and BINARY.
    while (pos < line.size()) {
        const size_t from = pos;
        bool valid = true;
        const char32_t c = disc::next_code_point(line, pos, valid);
        if (valid && c == U'"') {
            quoted = !quoted;
        } else if (valid && !quoted && disc::is_white_space(c)) {
            if (!current.empty()) tokens.push_back(std::move(current));
            current.clear();
        } else {
            current.append(line.substr(from, pos - from));
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

// Holds a track from its TRACK line until layout. `first_index` is the smallest INDEX position
// given, where the track's sectors begin. `index01` is where the table of contents points.
struct PendingTrack {
    uint32_t sector_size = 0;
    uint32_t file_index = 0;
    std::optional<uint32_t> first_index;
    std::optional<uint32_t> index01;
    uint32_t pregap = 0;
    uint8_t number = 0;
    bool audio = false;
    TrackLine line;
};

std::unexpected<DiscError> too_long(uint8_t track_number) {
    return fail(fmt::format("track {} runs past the last sector a disc can have", track_number));
}

// A position as minutes:seconds:frames, as a sheet writes it.
}  // namespace

std::string time_text(uint32_t sectors) {
    // 4500 sectors make a minute. Example: 4576 is 01:01:01. A count of 100 minutes or more simply
    // gets a wider first field.
    return fmt::format("{:02}:{:02}:{:02}", sectors / 4500, sectors / 75 % 60, sectors % 75);
}

std::expected<uint32_t, DiscError> parse_time(std::string_view text) {
    uint64_t parts[3];
    size_t n = 0;
    std::string_view rest = text;
    for (;;) {
        const size_t colon = rest.find(':');
        const std::string_view part = rest.substr(0, colon);
        // A fourth colon-separated part is refused before it is parsed.
        if (n == 3) return fail(fmt::format("bad time {}", text));
        auto v = parse_decimal(part, UINT32_MAX);
        if (!v) return fail(fmt::format("bad time {}", text));
        parts[n++] = *v;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (n != 3) return fail(fmt::format("bad time {}", text));
    // A time too long for a u32 sector count is refused rather than wrapped.
    const uint64_t value = parts[0] * 4500 + parts[1] * 75 + parts[2];
    if (value > UINT32_MAX) return fail(fmt::format("bad time {}", text));
    return static_cast<uint32_t>(value);
}

std::expected<Sheet, DiscError> parse(std::string_view text, const std::filesystem::path& base_folder,
                                      const FileSizeFn& file_size) {
    Sheet sheet;
    std::vector<PendingTrack> tracks;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte-order mark

    size_t line_start = 0;
    size_t line_number = 0;
    // The `<=` also handles a last line with no newline. When the text ends with '\n', the extra
    // empty line has no tokens and is skipped.
    while (line_start <= text.size()) {
        ++line_number;
        size_t line_end = text.find('\n', line_start);
        const bool has_lf = line_end != std::string_view::npos;
        if (!has_lf) line_end = text.size();
        std::string_view line = text.substr(line_start, line_end - line_start);
        // A carriage return is dropped only before a line feed.
        if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line_start = line_end + 1;

        const auto tokens = split_tokens(line);
        if (tokens.empty()) continue;
        const std::string keyword = ascii_upper(tokens[0]);
        const auto token = [&](size_t i) { return i < tokens.size() ? std::string_view(tokens[i]) : std::string_view(); };

        // Keywords other than these four, and lines with no tokens, are passed over.
        if (keyword == "FILE") {
            if (tokens.size() < 2) return fail("FILE without a name");
            sheet.files.push_back(base_folder / disc::path_from_utf8(tokens[1]));
        } else if (keyword == "TRACK") {
            if (sheet.files.empty()) return fail("TRACK before FILE");
            auto number = parse_decimal(token(1), 255);
            if (!number) return fail("bad TRACK number");
            PendingTrack t;
            t.number = static_cast<uint8_t>(*number);
            t.line = TrackLine{line_number, disc::trim_white_space(line)};
            // Tracks always attach to the latest FILE, so in sheet order their file indexes never
            // go down. The layout below depends on this.
            t.file_index = static_cast<uint32_t>(sheet.files.size() - 1);
            const std::string mode = ascii_upper(token(2));
            if (mode == "MODE1/2352") {
                t.sector_size = disc::kRawSectorBytes;
            } else if (mode == "MODE1/2048") {
                t.sector_size = disc::kUserSectorBytes;
            } else if (mode == "AUDIO") {
                t.sector_size = disc::kRawSectorBytes;
                t.audio = true;
            } else {
                return fail(fmt::format("track {}: unsupported mode {}", t.number, mode));
            }
            tracks.push_back(t);
        } else if (keyword == "INDEX") {
            if (tracks.empty()) return fail("INDEX before TRACK");
            // A missing or unreadable index number counts as 1.
            const uint64_t index = parse_decimal(token(1), UINT32_MAX).value_or(1);
            auto position = parse_time(token(2));
            if (!position) return std::unexpected(position.error());
            PendingTrack& t = tracks.back();
            t.first_index = t.first_index ? std::min(*t.first_index, *position) : *position;
            if (index == 1) t.index01 = *position;
        } else if (keyword == "PREGAP") {
            if (tracks.empty()) return fail("PREGAP before TRACK");
            auto length = parse_time(token(1));
            if (!length) return std::unexpected(length.error());
            // A second PREGAP in one track replaces the first.
            tracks.back().pregap = *length;
        }
    }

    if (tracks.empty()) return fail("CUE sheet has no tracks");
    for (const auto& t : tracks)
        if (!t.index01) return fail(fmt::format("track {} has no INDEX 01", t.number));
    // Within a file the tracks follow each other: each INDEX 01 after the one before.
    for (size_t i = 1; i < tracks.size(); ++i) {
        const PendingTrack &prev = tracks[i - 1], &t = tracks[i];
        if (t.file_index == prev.file_index && *t.index01 <= *prev.index01)
            return fail(fmt::format("track {}: INDEX 01 at {} is not after track {}'s INDEX 01 at {}", t.number,
                                    time_text(*t.index01), prev.number, time_text(*prev.index01)));
    }

    // Files that no track uses are skipped by the `continue` and add no sectors to the disc.
    uint64_t disc_pos = 0;  // D: where the current file's sectors begin on the disc
    size_t next = 0;        // tracks are in sheet order, so grouped by file in FILE order
    for (uint32_t f = 0; f < sheet.files.size(); ++f) {
        const size_t first = next;
        while (next < tracks.size() && tracks[next].file_index == f) ++next;
        if (first == next) continue;
        const uint32_t sector_size = tracks[first].sector_size;
        for (size_t i = first; i < next; ++i)
            if (tracks[i].sector_size != sector_size)
                return fail(fmt::format("{}: tracks with different sector sizes in one file",
                                        disc::path_text(sheet.files[f])));
        auto size = file_size(sheet.files[f]);
        if (!size) return std::unexpected(size.error());
        // A partial sector at the end of a file is dropped.
        const uint64_t file_sectors = *size / sector_size;  // N
        uint64_t pregap = 0;                                 // P
        for (size_t i = first; i < next; ++i) {
            const PendingTrack& t = tracks[i];
            // The pregap builds up through the file, so a track's PREGAP also moves every later
            // track of the same file.
            pregap += t.pregap;
            const uint64_t begin = *t.first_index;
            // A track runs to the next track's first index, and the file's last track runs to the
            // end of the file.
            const uint64_t end = i + 1 < next ? uint64_t{*tracks[i + 1].first_index} : file_sectors;
            // A track that begins past the end of its file: the file is shorter than the sheet says.
            if (begin > file_sectors)
                return fail(fmt::format("track {}: indexes outside its file: {} holds {} sectors, but the track "
                                        "begins at {} (sector {}); the file looks cut short",
                                        t.number, disc::path_text(sheet.files[f]), file_sectors,
                                        time_text(static_cast<uint32_t>(begin)), begin));
            if (end < begin) return fail(fmt::format("track {}: indexes outside its file", t.number));
            // The table of contents must point into the track's own sectors (an empty track at
            // its one position).
            if (*t.index01 >= end && *t.index01 != begin) {
                if (i + 1 < next)
                    return fail(fmt::format("track {}: INDEX 01 at {} lies in track {}'s pregap", t.number,
                                            time_text(*t.index01), tracks[i + 1].number));
                return fail(fmt::format("track {}: INDEX 01 at {} lies past the end of its file {} ({} sectors)",
                                        t.number, time_text(*t.index01), disc::path_text(sheet.files[f]),
                                        file_sectors));
            }
            // Example: disc_pos 0, a 150-sector pregap, begin 0 and INDEX 01 at 150 give a start
            // of 150 and a TOC start of 300.
            const uint64_t start = disc_pos + pregap + begin;
            const uint64_t toc_start = disc_pos + pregap + *t.index01;
            if (start + (end - begin) > UINT32_MAX || toc_start > UINT32_MAX) return too_long(t.number);
            // The Track gets its byte offset in the file (begin sectors of sector_size bytes), its
            // disc start, its sector count, its file index and its sector size.
            sheet.tracks.push_back(disc::Track{begin * sector_size, static_cast<uint32_t>(start),
                                               static_cast<uint32_t>(end - begin), f, sector_size});
            sheet.toc.push_back(disc::TocEntry{static_cast<uint32_t>(toc_start), 0, t.number, t.audio});
            sheet.track_lines.push_back(t.line);
        }
        // After a file, the next file begins past all of this file's sectors and all the pregaps
        // added within it.
        disc_pos += file_sectors + pregap;
        if (disc_pos > UINT32_MAX) return too_long(tracks[next - 1].number);
    }
    sheet.total_sectors = static_cast<uint32_t>(disc_pos);
    for (size_t i = 0; i < sheet.toc.size(); ++i) {
        const uint32_t until = i + 1 < sheet.toc.size() ? sheet.toc[i + 1].start : sheet.total_sectors;
        // An entry whose successor does not start after it gets length 0, not a wrapped count. The
        // last entry runs to `total_sectors`.
        sheet.toc[i].length = until > sheet.toc[i].start ? until - sheet.toc[i].start : 0;
    }
    return sheet;
}

}  // namespace qv::cue
