/*
 * Keeps the CRT block's configuration, status text and snapshot request behind their own mutexes,
 * one lock per call. Setters replace the held value. The take functions empty it, so each status
 * or request is handed out once. store swaps in the new configuration, then advances the
 * generation counter.
 */
#include "shared.hpp"

namespace qv::config {

std::shared_ptr<CrtShared> new_shared(CrtConfig config, pack::PackHandle pack, std::string pack_fault) {
    auto s = std::make_shared<CrtShared>();
    s->config = std::move(config);
    s->pack = std::move(pack);
    s->pack_fault = std::move(pack_fault);
    return s;
}

std::uint64_t store(CrtShared& shared, CrtConfig config) {
    {
        std::lock_guard lock(shared.config_mutex);
        // Swapping moves the old configuration into the parameter, so it is destroyed after the
        // lock is released.
        std::swap(shared.config, config);
    }
    // The generation starts at 1, so the first store returns 1 and leaves 2.
    return shared.generation.fetch_add(1);
}

CrtConfig snapshot(const CrtShared& shared) {
    std::lock_guard lock(shared.config_mutex);
    return shared.config;
}

void set_status(CrtShared& shared, std::string text) {
    std::lock_guard lock(shared.status_mutex);
    shared.status = std::move(text);
}

std::optional<std::string> take_status(CrtShared& shared) {
    std::lock_guard lock(shared.status_mutex);
    // Leaves nullopt behind, so a second take returns nothing until set_status runs again.
    return std::exchange(shared.status, std::nullopt);
}

void request_snapshot(CrtShared& shared, std::filesystem::path folder) {
    std::lock_guard lock(shared.snapshot_mutex);
    shared.snapshot_request = std::move(folder);
}

std::optional<std::filesystem::path> take_snapshot_request(CrtShared& shared) {
    std::lock_guard lock(shared.snapshot_mutex);
    return std::exchange(shared.snapshot_request, std::nullopt);
}

}  // namespace qv::config
