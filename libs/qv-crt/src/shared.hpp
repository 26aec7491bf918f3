// The CRT block shared between the settings menu (and the key filter) on the application's
// threads and the CRT stage inside present: the configuration with its generation counter, the
// stage's status text, a snapshot request, the hold-to-compare flag and the pack.
//
// Lock order for the CRT (one order for the whole program): the settings overlay's lock, then the
// menu context's settings lock, then at most one of: the CRT page state's lock, the data-folder
// lock, one of the three locks of CrtShared (status, config, snapshot request; never two at once);
// then the pack's file lock; then the log. Present takes a CrtShared lock only briefly and never
// while it holds the overlay's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config.hpp"
#include "pack.hpp"

namespace qv::config {

struct CrtShared {
    mutable std::mutex status_mutex;
    std::optional<std::string> status;
    std::atomic<std::uint64_t> generation{1};
    mutable std::mutex config_mutex;
    CrtConfig config;
    mutable std::mutex snapshot_mutex;
    std::optional<std::filesystem::path> snapshot_request;
    pack::PackHandle pack;  // set at creation
    std::string pack_fault;  // set at creation: why the pack file there did not open (pack::Startup::fault)
    std::atomic<bool> hold{false};
};

std::shared_ptr<CrtShared> new_shared(CrtConfig config, pack::PackHandle pack, std::string pack_fault = {});
// Replaces the configuration, then advances the generation; returns the generation before.
std::uint64_t store(CrtShared& shared, CrtConfig config);
CrtConfig snapshot(const CrtShared& shared);
void set_status(CrtShared& shared, std::string text);
std::optional<std::string> take_status(CrtShared& shared);
// A request replaces an unserved one.
void request_snapshot(CrtShared& shared, std::filesystem::path folder);
std::optional<std::filesystem::path> take_snapshot_request(CrtShared& shared);

}  // namespace qv::config
