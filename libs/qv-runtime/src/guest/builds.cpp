#include "guest/builds.hpp"

#include <fmt/format.h>

#include <mutex>

#include "guest/installer.hpp"

namespace qv::runtime {

namespace {

// The game's releases. Their digests are left empty until someone with the game supplies
// them (and the expected bytes at every hook site): until then they match nothing.
const SupportedBuild kReleases[] = {
    {"Brakmoor CD release (START0\\TOMBRIX.EXE)", "", &install_game_patches},
    {"Brakmoor DOS release installed without the CD (TOMBRIX.EXE)", "", &install_game_patches},
};

struct AddedBuilds {
    std::mutex mutex;
    std::vector<SupportedBuild> rows;
};

AddedBuilds& added() {
    static AddedBuilds* rows = new AddedBuilds;
    return *rows;
}

bool is_digest_text(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::vector<SupportedBuild> supported_builds() {
    std::vector<SupportedBuild> rows(std::begin(kReleases), std::end(kReleases));
    std::lock_guard lock(added().mutex);
    rows.insert(rows.end(), added().rows.begin(), added().rows.end());
    return rows;
}

std::optional<SupportedBuild> supported_build(std::string_view digest) {
    if (digest.size() != 64) return std::nullopt;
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
    std::lock_guard lock(added().mutex);
    added().rows.push_back(std::move(row));
    return {};
}

void clear_added_builds() {
    std::lock_guard lock(added().mutex);
    added().rows.clear();
}

}  // namespace qv::runtime
