/*
 * Keeps a process-wide, mutex-guarded list of supported builds that callers add to, copy, search
 * by SHA-256 digest text, and clear, and returns fixed byte prologues for sound and joystick
 * routines. Rows are accepted only with a 64-character lowercase hexadecimal digest and an
 * installer.
 */
#include "guest/builds.hpp"

#include <fmt/format.h>

#include <mutex>

namespace qv::runtime {

namespace {

struct AddedBuilds {
    std::mutex mutex;
    std::vector<SupportedBuild> rows;
};

AddedBuilds& added() {
    // The list is allocated on the heap and never deleted, so it is never destroyed at exit.
    static AddedBuilds* rows = new AddedBuilds;
    return *rows;
}

bool is_digest_text(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        // Uppercase hex digits fail, so a digest must be given in lowercase to be added or found.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::vector<std::vector<uint8_t>> sos_digi_prologues() {
    const std::vector<uint8_t> a = {0x53, 0x51, 0x56, 0x57, 0x55};        // push ebx, ecx, esi, edi, ebp
    const std::vector<uint8_t> b = {0x53, 0x51, 0x52, 0x56, 0x57};        // push ebx, ecx, edx, esi, edi
    const std::vector<uint8_t> c = {0x51, 0x56, 0x57, 0x55, 0x89, 0xE5};  // push ecx, esi, edi, ebp; mov ebp, esp
    return {a, b, c, b, a, b, b, b, b, a, b,  // set-up and detection
            a, a, a, a, a, a,                 // driver, master volume, start, stop, done, id
            c, a, c, a, c, a};                // volume, pan, rate: set and get
}

std::vector<std::vector<uint8_t>> joystick_prologues() {
    return {{0x57, 0x51, 0x53, 0x8B, 0xDA}, {0x52, 0x8B, 0xD0, 0x33, 0xC0}, {0x51, 0x57, 0x53, 0x52, 0x8B, 0xDA}};
}

std::vector<SupportedBuild> supported_builds() {
    std::lock_guard lock(added().mutex);
    return added().rows;
}

std::optional<SupportedBuild> supported_build(std::string_view digest) {
    if (digest.size() != 64) return std::nullopt;
    // This scans a copy taken under the lock, so the lock is not held during the search.
    for (auto& row : supported_builds()) {
        if (row.sha256.size() == 64 && row.sha256 == digest) return row;
    }
    return std::nullopt;
}

std::expected<void, std::string> add_supported_build(SupportedBuild row) {
    if (!is_digest_text(row.sha256)) {
        return std::unexpected(fmt::format(
            "build {:?}: the digest must be 64 lowercase hexadecimal characters", row.description));
    }
    if (row.installer == nullptr) {
        return std::unexpected(fmt::format("build {:?}: no installer", row.description));
    }
    // The lock is taken only after validation, and a rejected row is never stored.
    std::lock_guard lock(added().mutex);
    added().rows.push_back(std::move(row));
    return {};
}

void clear_added_builds() {
    std::lock_guard lock(added().mutex);
    added().rows.clear();
}

}  // namespace qv::runtime
