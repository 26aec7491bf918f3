// Reading a whole file with a size limit: the game's files and the program's own binary files
// are read only up to a bound, so that a wrong or crafted file never makes the program
// allocate without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::bounded_read {

struct FileBytes {
    std::vector<std::uint8_t> bytes;  // the whole file; empty when it is too large
    // The file's size when it holds more than the limit (its bytes are then not read).
    std::optional<std::uint64_t> too_large;
};

struct ReadError {
    bool missing = false;  // no such file (or a part of its folder path is a file)
    std::string message;   // the system's error text
};

// The file's bytes when it holds at most max_bytes; a larger file reports its size instead.
std::expected<FileBytes, ReadError> read(const std::filesystem::path& path, std::size_t max_bytes);

// "{} MiB" for a limit that is a whole number of MiB, else "{} bytes".
std::string limit_text(std::size_t max_bytes);

}  // namespace qv::bounded_read
