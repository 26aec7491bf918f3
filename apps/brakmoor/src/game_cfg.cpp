/*
 * Builds the game's configuration files under C\QV in the data folder. prepare_game_folder works
 * in a fixed order: it makes CONFIG, writes BRAKMOOR.CFG when it is missing or empty, and reads
 * DEFCTRL.CFG through read_defaults from a folder or a disc image. It then derives the driving
 * keys, merges the defaults with any existing CONTROLS.CFG in control_image, and patches SETUP.CFG
 * in setup_image. Binary words go through put_u32 as little-endian u32 values; a word past an
 * image's end ends the process instead of returning an error. Every other failure comes back as
 * text and stops the run at that step, so files written before it remain.
 */
#include "game_cfg.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "bounded_read.hpp"
#include "disc.hpp"
#include "iso9660.hpp"
#include "locate.hpp"
#include "settings.hpp"
#include "system_error.hpp"

namespace qv::game_cfg {
namespace {

namespace fs = std::filesystem;

// The message is written and flushed before abort, which ends the process at once without the
// normal exit path.
[[noreturn]] void fatal(std::string_view what, std::size_t end, std::size_t length) {
    std::fprintf(stderr, "game_cfg: %.*s ends at byte %zu of a %zu-byte control image\n", static_cast<int>(what.size()),
                 what.data(), end, length);
    std::fflush(stderr);
    std::abort();
}

void put_u32(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t value, std::string_view what) {
    // Testing offset > size first keeps size - offset from wrapping. With a 1000-byte image and
    // offset 998, 1000 - 998 = 2 < 4, so fatal reports an end of 1002.
    if (offset > image.size() || image.size() - offset < 4) fatal(what, offset + 4, image.size());
    // Byte i takes bits 8i to 8i+7, so the layout is little-endian whatever the host's byte order.
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// No bounds check here: callers must make sure offset + 4 fits, as driving_keys does for a whole
// record before reading it.
std::uint32_t get_u32(std::span<const std::uint8_t> image, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(image[offset + i]) << (8 * i);
    return v;
}

std::string text(const fs::path& p) { return settings::path_text(p); }

}  // namespace

// Words, in order: in-use flag 1, axis flag, key flag, 0, axis number, direction as the int32's
// bit pattern, code. A key stores only the code's low byte, an axis stores 0 and a button stores
// its full number. axis_of(7, -1) at index 2 fills bytes 56 to 83 with 1, 1, 0, 0, 7, 0xFFFFFFFF,
// 0.
void write_binding(std::span<std::uint8_t> image, std::size_t base, std::size_t index, const ControlInput& input) {
    const std::size_t at = base + kBindingBytes * index;
    const bool axis = input.kind == ControlInput::Kind::Axis;
    const bool key = input.kind == ControlInput::Kind::Key;
    const std::uint32_t fields[7] = {
        1,
        axis ? 1u : 0u,
        key ? 1u : 0u,
        0,
        axis ? input.axis : 0u,
        axis ? std::bit_cast<std::uint32_t>(input.direction) : 1u,
        key ? (input.code & 0xFF) : axis ? 0u : input.code,
    };
    // Each word is bounds-checked on its own. A record starting at 990 in a 1000-byte image writes
    // two words, then aborts on the third at 998.
    for (std::size_t i = 0; i < 7; ++i) put_u32(image, at + 4 * i, fields[i], "a binding record");
}

// Only the first 28 bytes of each 280-byte block change; the rest of every block keeps whatever
// the image held. The 1.0f words are stored as their float bit pattern.
void write_device_defaults(std::span<std::uint8_t> image) {
    const std::uint32_t one = std::bit_cast<std::uint32_t>(1.0f);
    const std::uint32_t fields[7] = {1, 1024, 1024, 1, kGamePort, one, one};
    for (std::size_t block : kDeviceBlocks)
        for (std::size_t i = 0; i < 7; ++i) put_u32(image, block + 4 * i, fields[i], "a device block");
    put_u32(image, kDevicePortOffset, kGamePort, "the game-port word");
}

// A record counts as a key when its in-use word (offset 0) and key-flag word (offset 8) are both
// 1. Its key is then byte 24, the low byte of the code word. Reading stops at the first record
// that does not fit whole, and the remaining keys stay 0.
std::array<std::uint8_t, kBindingCount> driving_keys(std::span<const std::uint8_t> defaults) {
    std::array<std::uint8_t, kBindingCount> keys{};
    for (std::size_t i = 0; i < kBindingCount; ++i) {
        const std::size_t at = kBindingBytes * i;
        if (defaults.size() < at + kBindingBytes) break;
        if (get_u32(defaults, at) == 1 && get_u32(defaults, at + 8) == 1) keys[i] = defaults[at + 24];
    }
    return keys;
}

// Only an existing file of exactly 1496 bytes is used as the base; any other size, including
// empty, falls back to the defaults. Keyboard mode rewrites just the binding records, so device
// blocks written by an earlier controller run stay in place.
std::array<std::uint8_t, kControlsBytes> control_image(std::span<const std::uint8_t, kControlsBytes> defaults,
                                                        std::span<const std::uint8_t> existing, bool controller_mode) {
    std::array<std::uint8_t, kControlsBytes> image;
    if (existing.size() == kControlsBytes)
        std::copy(existing.begin(), existing.end(), image.begin());
    else
        std::copy(defaults.begin(), defaults.end(), image.begin());
    if (controller_mode) {
        write_binding(image, 0, 0, ControlInput::axis_of(1, 1));   // accelerate: throttle
        write_binding(image, 0, 1, ControlInput::axis_of(3, 1));   // brake
        write_binding(image, 0, 2, ControlInput::axis_of(0, -1));  // steer left
        write_binding(image, 0, 3, ControlInput::axis_of(0, 1));   // steer right
        write_binding(image, 0, 4, ControlInput::button(1));       // gear up
        write_binding(image, 0, 5, ControlInput::button(2));       // gear down
        write_device_defaults(image);
    } else {
        // 28 x 6 = 168 bytes: exactly the six binding records, nothing from the device blocks.
        std::copy_n(defaults.begin(), kBindingBytes * kBindingCount, image.begin());
    }
    return image;
}

// Any size other than 160 starts from zeros. Only the four words at 8, 16, 20 and 24 are forced;
// every other byte of a right-sized file is kept.
std::array<std::uint8_t, kSetupBytes> setup_image(std::span<const std::uint8_t> existing) {
    std::array<std::uint8_t, kSetupBytes> image{};
    if (existing.size() == kSetupBytes) std::copy(existing.begin(), existing.end(), image.begin());
    put_u32(image, 8, 0xE016, "the sound device");
    put_u32(image, 16, 0x220, "the sound port");
    put_u32(image, 20, 5, "the sound IRQ");
    put_u32(image, 24, 1, "the sound DMA channel");
    return image;
}

// A path that is a directory is read as an unpacked copy. Anything else, including a path whose
// status cannot be read, is opened as a disc image, and that path reports its own error.
std::expected<std::array<std::uint8_t, kControlsBytes>, std::string> read_defaults(const fs::path& game) {
    const auto unexpected_size = [](std::uint64_t size) {
        return std::unexpected(fmt::format("DEFCTRL.CFG has an unexpected size ({} bytes)", size));
    };
    std::vector<std::uint8_t> bytes;
    std::error_code ec;
    if (fs::is_directory(game, ec)) {
        // Found whatever the letter case of the copy's names, as locating found the game.
        static constexpr std::string_view kDefaults[] = {"CONFIG", "DEFCTRL.CFG"};
        // The fallback path is only there so that a missing file fails in bounded_read with the
        // system's message.
        const fs::path file = game::find_ignoring_case(game, kDefaults).value_or(game / "CONFIG" / "DEFCTRL.CFG");
        auto read = bounded_read::read(file, kControlsBytes);
        if (!read) return std::unexpected(fmt::format("CONFIG\\DEFCTRL.CFG: {}", read.error().message));
        // too_large carries the file's actual size, so a 5000000-byte file is reported with that
        // number rather than the read limit.
        if (read->too_large) return unexpected_size(*read->too_large);
        bytes = std::move(read->bytes);
    } else {
        auto image = disc::open_image(game);
        if (!image) return std::unexpected(disc::fmt_error(image.error()));
        auto fs = iso9660::open(*image);
        if (!fs) return std::unexpected(disc::fmt_error(fs.error()));
        auto entry = iso9660::find_path(*fs, "CONFIG\\DEFCTRL.CFG");
        // A lookup error, an absent entry and a directory all give the same not-found text.
        if (!entry || !*entry || (*entry)->directory) return std::unexpected(std::string("CONFIG\\DEFCTRL.CFG not found on the disc"));
        // The size comes from the directory entry and is checked before reading, so a wrongly
        // sized file on the disc is never read.
        if ((*entry)->size != kControlsBytes) return unexpected_size((*entry)->size);
        auto read = iso9660::read_file(*fs, **entry);
        if (!read) return std::unexpected(disc::fmt_error(read.error()));
        bytes = std::move(*read);
    }
    // Catches a short folder file, such as 1495 bytes, which bounded_read returns without flagging
    // it.
    if (bytes.size() != kControlsBytes) return unexpected_size(bytes.size());
    std::array<std::uint8_t, kControlsBytes> out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

// Order matters: a failure in read_defaults returns after BRAKMOOR.CFG is written but before
// CONTROLS.CFG. Errors from read_defaults are returned unchanged, without the data-folder advice.
std::expected<std::array<std::uint8_t, kBindingCount>, std::string> prepare_game_folder(
    const fs::path& data_folder, const fs::path& game, bool controller_mode, const InfoLog& info) {
    const fs::path folder = data_folder / "C" / "QV";
    // What cannot be written here is named, with what the player can do about it.
    const auto unwritable = [&](std::string_view action, const fs::path& path, const std::string& why) {
        return std::unexpected(fmt::format("cannot {} {}: {} (the data folder {} must be one you can write: choose "
                                           "another with --data)",
                                           action, text(path), why, text(data_folder)));
    };
    std::error_code ec;
    fs::create_directories(folder / "CONFIG", ec);
    // An existing non-directory at CONFIG becomes a not_a_directory error here, in case
    // create_directories does not report one.
    if (!ec && !fs::is_directory(folder / "CONFIG", ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return unwritable("create", folder / "CONFIG", platform::error_text(ec));

    // BRAKMOOR.CFG: the player's own file is kept; a missing one, or an empty one that a cut
    // write left behind, is written.
    const fs::path brakmoor = folder / "BRAKMOOR.CFG";
    const auto status = fs::status(brakmoor, ec);
    // A status error counts as missing, so the file is rewritten and any real problem surfaces
    // from the save. A failed file_size returns a nonzero value with ec set, so it never counts as
    // empty.
    const bool missing = ec || status.type() == fs::file_type::not_found;
    const bool empty = !missing && fs::is_regular_file(status) && fs::file_size(brakmoor, ec) == 0 && !ec;
    if (missing || empty) {
        if (auto saved = settings::save(brakmoor, kBrakmoorCfg); !saved)
            return unwritable("write", brakmoor, saved.error());
        if (info) info(fmt::format("created {}", text(brakmoor)));
    }

    auto defaults = read_defaults(game);
    if (!defaults) return std::unexpected(defaults.error());
    // The keys come from the game's defaults, not from the written image, so controller mode still
    // returns the keyboard keys.
    const auto keys = driving_keys(*defaults);

    const fs::path controls = folder / "CONFIG" / "CONTROLS.CFG";
    std::vector<std::uint8_t> existing;
    // An unreadable or oversized CONTROLS.CFG is not an error: existing stays empty and
    // control_image starts from the defaults.
    if (auto read = bounded_read::read(controls, kControlsBytes); read && !read->too_large) existing = std::move(read->bytes);
    const auto image = control_image(*defaults, existing, controller_mode);
    const std::string_view image_text(reinterpret_cast<const char*>(image.data()), image.size());
    if (auto saved = settings::save(controls, image_text); !saved) return unwritable("write", controls, saved.error());
    if (info)
        info(fmt::format("{}: player 1 uses the {}", text(controls),
                         controller_mode ? "analog joystick (controller)" : "keyboard"));

    const fs::path setup = folder / "SETUP.CFG";
    existing.clear();
    // The read limit is 160, so a larger SETUP.CFG comes back as too_large and is replaced by the
    // zero-based image.
    if (auto read = bounded_read::read(setup, kSetupBytes); read && !read->too_large) existing = std::move(read->bytes);
    const auto setup_bytes = setup_image(existing);
    if (auto saved = settings::save(setup, std::string_view(reinterpret_cast<const char*>(setup_bytes.data()), kSetupBytes));
        !saved)
        return unwritable("write", setup, saved.error());
    return keys;
}

}  // namespace qv::game_cfg
