// The game's 2D pictures (backgrounds, sprites, the mirror frame): 8-bit palette images that
// the game stretches vertically by repeating rows and copies into the linear frame buffer. Each
// blit is recognised, the source picture the game loaded before stretching is found and checked
// once against the game's stretched copy, and the backend gets a picture item that draws the
// source itself at output resolution; the frame-buffer pixels it covers are marked so that the
// frame-buffer flush leaves them to the item. The game's own blit always runs as well.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/picture.hpp"
#include "guest/hooks.hpp"

namespace qv::runtime {
struct Machine;
}

namespace qv::ui2d {

// Link addresses of the hooked routines and of the game data they read.
inline constexpr uint32_t kResizeLink = 0xDB470;
inline constexpr uint32_t kBackgroundLoadedLink = 0xC09C9;
inline constexpr uint32_t kMirrorFrameLoadedLink = 0xC078E;
inline constexpr uint32_t kSpriteBlitLink = 0xDB690;
inline constexpr uint32_t kPictureBlitLink = 0xC483E;
inline constexpr uint32_t kRunLengthBlitLink = 0xC42A4;
inline constexpr uint32_t kResizeCallers[3] = {0xBF6A8, 0xC099C, 0xC056F};
inline constexpr uint32_t kSpritePointerLink = 0xDB86C;
inline constexpr uint32_t kSpriteTableLink = 0xDB868;
inline constexpr uint32_t kSpritePixelBaseLink = 0xDB874;
inline constexpr uint32_t kPaletteBaseLink = 0xDB878;
inline constexpr uint32_t kClipLinks[4] = {0xDB87C, 0xDB880, 0xDB884, 0xDB888};  // x0, x1, y0, y1
inline constexpr uint32_t kFrameBufferLink = 0x14738C;
inline constexpr uint32_t kPitchLink = 0xC448C;

inline constexpr uint32_t kByteLimit = 0x6000000;
inline constexpr uint32_t kByteTrim = 0x3000000;
inline constexpr size_t kCacheLimit = 2048;
inline constexpr uint32_t kWarningLimit = 20;
inline constexpr uint32_t kMaxRuns = 1000000;
// The largest width, rows and stretched rows of a source.
inline constexpr uint32_t kMaxRows = 4096;

enum class Verified : uint8_t { Differs = 0, Matches = 1, NotYet = 2 };

struct SourcePicture {
    uint64_t sequence = 0;
    std::vector<uint8_t> pixels;  // width x rows palette indices
    std::optional<std::vector<uint16_t>> palette;  // RGB565
    uint32_t width = 0;
    uint32_t rows = 0;
    uint32_t stretched_rows = 0;
    mutable std::mutex mutex;
    mutable Verified verified = Verified::NotYet;
};

// ConvertedPicture, what the backend draws, is declared in backend/picture.hpp.

struct UiPictures {
    std::unordered_map<uint32_t, std::shared_ptr<SourcePicture>> sources;
    std::unordered_map<uint64_t, std::shared_ptr<const ConvertedPicture>> converted;
    uint64_t sequence = 0;
    uint32_t byte_total = 0;
    uint32_t warnings = 0;
    bool pitch_warned = false;  // a run-length blit met a frame buffer pitch beyond the shadow's
};

// The Machine's record (made on first use).
UiPictures& pictures(runtime::Machine& machine);

// Installation: the keep-game-pictures flag from QV_UI_SCALING and the DOS memory kind, then
// the six hooks (none when DOS memory is virtual).
std::expected<void, std::string> install(runtime::Machine& machine);
bool keep_game_pictures();
void set_keep_game_pictures(bool keep);
// QV_UI_SCALING asks for the game's own pictures: "original" in any letter case, exactly.
bool asks_original(std::optional<std::string_view> value);

void register_source(UiPictures& ui, uint32_t key, uint32_t width, uint32_t rows, uint32_t stretched_rows,
                     std::vector<uint8_t> pixels, std::optional<std::vector<uint16_t>> palette);
bool rekey_source(UiPictures& ui, uint32_t old_key, uint32_t new_key, std::optional<std::vector<uint16_t>> palette);

// The source row shown by target row n.
std::vector<uint32_t> row_map(uint32_t rows, uint32_t stretched_rows);

// The run-length data decoded into an image of `pixels` cells (zeros where nothing is drawn):
// a 32-bit count per run, 0 ends the data, a negative count skips its magnitude of pixels
// forwards, a positive count is followed by that many pixel bytes. Nothing when a literal pixel
// lies beyond the image, the data runs past `data_end`, or there are more than kMaxRuns runs.
// `on_pixel` (optional) gets every literal pixel's position and byte.
struct RunLengthPixel {
    uint32_t position;
    uint8_t value;
};
std::optional<std::vector<RunLengthPixel>> decode_run_length(uint32_t data, uint32_t data_end, uint64_t pixels);

std::vector<uint32_t> to_rgba(std::span<const uint8_t> pixels, std::span<const uint16_t> palette, bool opaque_zero);
uint64_t picture_hash(uint64_t sequence, bool opaque_zero, std::span<const uint16_t> palette);
std::shared_ptr<const ConvertedPicture> converted_picture(UiPictures& ui, const SourcePicture& source,
                                                          std::span<const uint16_t> palette, bool opaque_zero);
// 256 colours at a guest address (nothing when unreadable).
std::optional<std::vector<uint16_t>> read_palette(uint32_t address);

// Verification against the game's stretched copies (run once per source).
bool verify_sprite(const SourcePicture& source, uint32_t stretched);
bool verify_background(const SourcePicture& source, uint32_t pixels16);
// The mirror frame's check decodes into images of the frame buffer's pitch (in pixels), which
// is at most the shadow frame buffer's (lfb::kSide): a larger pitch fails the check.
bool verify_mirror_frame(const SourcePicture& source, uint32_t data, uint32_t pitch);

void on_resize(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept;
void on_background_loaded(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                          uint32_t context) noexcept;
void on_mirror_frame_loaded(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                            uint32_t context) noexcept;
void on_sprite_blit(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                    uint32_t context) noexcept;
void on_picture_blit(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                     uint32_t context) noexcept;
void on_run_length_blit(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                        uint32_t context) noexcept;

}  // namespace qv::ui2d
