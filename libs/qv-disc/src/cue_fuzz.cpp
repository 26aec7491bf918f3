// Fuzz target: a CUE sheet of any bytes, with file sizes made up from the file names.
#include <cstdlib>
#include <string>
#include <string_view>

#include "cue.hpp"
#include "driver.hpp"

namespace {

namespace fs = std::filesystem;

// Hashes the path so each name always gets the same answer, then picks by the hash modulo 8: one
// name in eight fails with an I/O error, one gets the largest 64-bit size, one gets zero, and the
// rest get a size below 400000 raw sectors of 2352 bytes, not always a whole number of sectors.
std::expected<uint64_t, qv::disc::DiscError> fake_size(const fs::path& p) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a of the path
    for (auto c : p.native()) h = (h ^ static_cast<uint64_t>(c)) * 1099511628211ull;
    switch (h % 8) {
    case 0: return std::unexpected(qv::disc::DiscError::io("No such file or directory"));
    case 1: return UINT64_MAX;
    case 2: return 0;
    default: return (h >> 8) % (2352ull * 400000);
    }
}

// Aborts so that the fuzzing engine reports a broken invariant as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

void seeds(std::vector<std::vector<uint8_t>>& out) {
    const char* sheets[] = {
        "FILE \"game.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n"
        "  TRACK 02 AUDIO\r\n    PREGAP 00:02:00\r\n    INDEX 00 10:00:00\r\n    INDEX 01 10:02:00\r\n",
        "file a.iso binary\ntrack 1 mode1/2048\nindex 1 0:0:0\nfile b.wav wave\ntrack 2 audio\nindex 0 0:0:0\nindex 1 0:2:0\n",
        "REM x\nFILE a\"b c\"d BINARY\nTRACK +3 AUDIO\nFLAGS DCP\nINDEX 01 +1:+2:+3\nPOSTGAP 0:2:0\n",
    };
    // Each seed is copied without its terminating NUL.
    for (const char* s : sheets) out.emplace_back(s, s + std::string_view(s).size());
}

qv::fuzz::Seeds registered(seeds);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto sheet = qv::cue::parse(text, fs::path("base"), fake_size);
    // A refused sheet is an expected outcome; only accepted sheets are checked.
    if (!sheet) return 0;
    // What the sector readers rely on.
    check(!sheet->tracks.empty() && sheet->tracks.size() == sheet->toc.size() &&
          sheet->tracks.size() == sheet->track_lines.size());
    for (const auto& t : sheet->tracks) {
        check(t.file_index < sheet->files.size());
        check(t.sector_size == 2048 || t.sector_size == 2352);
        // Widened to 64 bits so that start plus count cannot wrap before the comparison.
        check(uint64_t{t.start} + t.sector_count <= sheet->total_sectors);
    }
    return 0;
}
