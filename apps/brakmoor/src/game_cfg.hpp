// The game's configuration files on the guest C: drive (the folder C\QV in the data folder),
// prepared before every run: BRAKMOOR.CFG (the game's folder and drive names), CONFIG\CONTROLS.CFG
// (the player's controls, made from the game's own CONFIG\DEFCTRL.CFG and set for the keyboard
// or the controller's analog joystick) and SETUP.CFG (the emulated sound card). Every file is
// written whole to a temporary file and renamed over the old one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace qv::game_cfg {

// CONTROLS.CFG and DEFCTRL.CFG: six binding records of 28 bytes from offset 0, four device
// blocks of 280 bytes from offset 336, a u32 at 1456; little-endian throughout.
inline constexpr std::size_t kControlsBytes = 1496;
inline constexpr std::size_t kBindingBytes = 28;
inline constexpr std::size_t kBindingCount = 6;  // accelerate, brake, steer left, steer right, gear up, gear down
inline constexpr std::size_t kDeviceBlocks[4] = {336, 616, 896, 1176};
inline constexpr std::size_t kDevicePortOffset = 1456;
inline constexpr std::uint32_t kGamePort = 0x201;
inline constexpr std::size_t kSetupBytes = 160;
// BRAKMOOR.CFG: four lines ended by a line feed.
inline constexpr std::string_view kBrakmoorCfg = "C:\\QV\nD:\\\nC:\\QV\nn\n";

// One control as the game's binding record holds it.
struct ControlInput {
    enum class Kind : std::uint8_t { Key, Axis, Button };
    Kind kind = Kind::Key;
    std::uint32_t code = 0;     // key: the PC scan code (low byte); button: its number
    std::uint32_t axis = 0;     // axis number
    std::int32_t direction = 1; // axis direction, 1 or -1
    static ControlInput key(std::uint8_t scan_code) { return {Kind::Key, scan_code, 0, 1}; }
    static ControlInput axis_of(std::uint32_t number, std::int32_t direction) { return {Kind::Axis, 0, number, direction}; }
    static ControlInput button(std::uint32_t number) { return {Kind::Button, number, 0, 1}; }
};

// Writes the binding record at base + 28 x index. A record past the image's end is a broken
// invariant of the caller: the process ends with a message on standard error.
void write_binding(std::span<std::uint8_t> image, std::size_t base, std::size_t index, const ControlInput& input);
// Writes the first 28 bytes of the four device blocks (1, 1024, 1024, 1, 0x201, 1.0f, 1.0f)
// and 0x201 at 1456; an image shorter than that ends the process likewise.
void write_device_defaults(std::span<std::uint8_t> image);

// The six driving keys of a control image: a record's scan code (byte 24) when it is in use
// and a key binding, else 0.
std::array<std::uint8_t, kBindingCount> driving_keys(std::span<const std::uint8_t> defaults);

// The control image written for a run: the existing CONTROLS.CFG when it has exactly 1496 bytes
// (else the defaults), with the controller's joystick bindings and device blocks, or with the
// defaults' six binding records in keyboard mode.
std::array<std::uint8_t, kControlsBytes> control_image(std::span<const std::uint8_t, kControlsBytes> defaults,
                                                        std::span<const std::uint8_t> existing, bool controller_mode);

// SETUP.CFG for a run: the existing file when it has exactly 160 bytes (else zeros), with the
// sound card's device 0xE016 at 8, port 0x220 at 16, IRQ 5 at 20 and DMA 1 at 24.
std::array<std::uint8_t, kSetupBytes> setup_image(std::span<const std::uint8_t> existing);

// The game's CONFIG\DEFCTRL.CFG from the located game (its folder or CD image), checked to be
// exactly 1496 bytes.
std::expected<std::array<std::uint8_t, kControlsBytes>, std::string> read_defaults(const std::filesystem::path& game);

using InfoLog = std::function<void(const std::string&)>;

// Prepares the game's folder in the data folder for one run (see the file comment) and returns
// the six driving keys of the game's default controls, or the error text that ends start-up
// ("cannot prepare the game folder: {}"). Logs "created {}" and "{}: player 1 uses the {}".
std::expected<std::array<std::uint8_t, kBindingCount>, std::string> prepare_game_folder(
    const std::filesystem::path& data_folder, const std::filesystem::path& game, bool controller_mode,
    const InfoLog& info);

}  // namespace qv::game_cfg
