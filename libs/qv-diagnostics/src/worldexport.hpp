// The world export of QV_DUMP_WORLD: its switch (FOLDER[,FRAME[,FRAMES]]), and one snapshot of
// the race world as the game holds it: `world.txt` (what the world tables hold, the models,
// cells and objects, what was exported, where objects stand against the track and which float
// over nothing), `world.obj` (every exported polygon in world coordinates) and `world_top.bmp`
// (the top view), all built in memory and written into one folder.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guestview.hpp"
#include "sink.hpp"
#include "topview.hpp"
#include "world.hpp"

namespace qv::worldexport {

// Link addresses the report reads besides the world tables.
inline constexpr uint32_t kEyeLink = 0x82454;  // three dwords: the camera position
inline constexpr uint32_t kInstancedListLink = 0x12F478;

struct DumpSwitch {
    std::string folder;
    uint64_t trigger = 1700;  // the game frame from which the export runs
    uint64_t frames = 1;      // frames of verification after it, never 0
};

// The switch from the variable's value; none when unset.
std::optional<DumpSwitch> parse_switch(std::optional<std::string_view> value);

// The verification's step at a frame start: the countdown goes down by one (staying at 0); the
// final report comes when it was below 2, an intermediate one whenever it reaches a multiple
// of 200.
enum class VerifyStep : uint8_t { None, Intermediate, Final };
VerifyStep count_down(uint64_t& countdown);

// Whether the export runs at this frame start: once per run, when the camera is set and the
// game frame has reached the trigger.
inline bool export_due(bool exported, uint32_t camera, uint64_t game_frame, uint64_t trigger) {
    return !exported && camera != 0 && game_frame >= trigger;
}

// The INFO line for a run that ends without the export (it was never attempted): the game frame
// the run reached and the trigger; nothing once the export ran, successful or not.
std::optional<std::string> unexported_line(bool exported, uint64_t game_frame, uint64_t trigger);

struct ExportInfo {
    uint64_t race_frame = 0;
    uint64_t game_frame = 0;
    std::filesystem::path folder;
};

struct ExportFiles {
    std::string txt;  // up to and with the top view's lines ("dump took" is added by `run`)
    std::string obj;
    topview::TopView top;
    std::string limit;  // the read limit the export reached (its text), or empty
};

// Builds the three files of a world read with its grid rows; every further read goes through
// the same ranges. Each part's vertices and polygons are read once, however many objects use
// it. When the ranges' read limit is reached, what would have been read after it is missing and
// `world.txt` says so below its header (limit_line).
ExportFiles build(const world::GameWorld& world, guestview::ReadableRanges& ranges, const ExportInfo& info);
// "read limit reached: {}; what was read after it is missing from the export".
std::string limit_line(std::string_view limit);

// The whole export: reads the world, creates the folder, writes world_top.bmp (a failure is the
// WARN line "world dump: {}" with its message, and the export goes on), world.txt (with the time
// it took) and world.obj; logs "world dump: {} objects, {} cells -> {}", after WARN "world dump:
// {}" with the limit line when the read limit was reached. Returns the world read, or the
// reader's or the system's error text.
std::expected<world::GameWorld, std::string> run(const guestview::GuestView& view, const ExportInfo& info,
                                                 sink::Sink& log, guestview::ReadBudget budget = {});

// Writes a file in one piece through platform::write_whole_file (a new file of its own beside it,
// flushed and renamed over the old one); its message on failure, and then only the file it made
// is removed.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qv::worldexport
