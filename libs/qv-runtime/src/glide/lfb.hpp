// The shadow linear frame buffer: a 1024 x 1024 image of 16-bit pixels that the game writes
// through grLfbLock's pointer and grLfbWriteRegion, filled with a value the game never writes
// (0x0821) so that written pixels can be told from untouched ones. A flush cuts out the
// written rectangle with a written-pixel mask, splits it into anchored parts for widened race
// views, and leaves to the native 2D pictures the pixels they draw themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend/picture.hpp"

namespace qv::lfb {

inline constexpr uint32_t kSide = 1024;             // pixels per row and rows
inline constexpr uint32_t kStrideBytes = kSide * 2;  // 2048
inline constexpr uint16_t kUntouched = 0x0821;
inline constexpr uint16_t kUntouchedStored = 0x0820;  // what a written 0x0821 becomes

// What a flush hands to RenderBackend::draw_picture (and keeps when capturing).
struct Picture {
    LfbRect rect;
    std::vector<uint16_t> pixels;  // rect.width x rect.height, or empty when no mask byte remains
    std::vector<uint8_t> mask;     // 1 where the game wrote, same size as pixels
    std::vector<LfbPart> parts;
    std::vector<PictureItem> items;
};

// A flushed picture kept in the capture list.
struct CapturedPicture {
    LfbRect rect;
    uint32_t index = 0;
    uint64_t frame = 0;
    std::vector<uint16_t> pixels;
    std::vector<uint8_t> mask;
    std::vector<LfbPart> parts;
    std::vector<PictureItem> items;
};

// Rectangle with exclusive ends.
struct MarkRect {
    uint32_t x0 = 0;
    uint32_t y0 = 0;
    uint32_t x1 = 0;
    uint32_t y1 = 0;
    bool operator==(const MarkRect&) const = default;
};

// The linear-frame-buffer part of the Glide state.
struct Lfb {
    // The shadow image, kSide x kSide pixels, row stride kStrideBytes; `storage` keeps it.
    std::shared_ptr<void> storage;
    uint16_t* pixels = nullptr;

    bool locked = false;      // locked for writing
    uint32_t write_mode = 0;
    uint8_t written = 0;      // set by a write unlock or a region write, cleared by a flush

    std::vector<PictureItem> items;
    // Picture coverage: screen width x height each, and the rectangle holding every mark.
    std::vector<uint16_t> coverage_mark;
    std::vector<uint16_t> coverage_expected;
    uint32_t coverage_width = 0;
    uint32_t coverage_height = 0;
    std::optional<MarkRect> marked;

    uint16_t& at(uint32_t x, uint32_t y) { return pixels[size_t(y) * kSide + x]; }
    uint16_t at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * kSide + x]; }
};

// The shadow image in a write-watched guest block (from the guest arena in deterministic
// mode), every pixel untouched; nothing when no block could be had.
std::optional<Lfb> make_lfb();
// The same over ordinary heap memory (tests and tools).
Lfb make_heap_lfb();

// Screen size of a Glide screen-resolution number, or nothing.
std::optional<std::pair<uint32_t, uint32_t>> resolution_size(uint32_t resolution);

// The game's grLfbInfo record (size, pointer, stride, write mode, origin).
struct LfbInfo {
    uint32_t size = 0;
    uint32_t pointer = 0;
    uint32_t stride = 0;
    uint32_t write_mode = 0;
    uint32_t origin = 0;
};
// grLfbLock: updates the lock state and fills the info record (its size field is left alone).
// Returns 1.
uint32_t lock(Lfb& lfb, uint32_t type, uint32_t write_mode, uint32_t origin, LfbInfo& info);
// grLfbLock with the info record at a host address of the game's memory.
uint32_t lock_at(Lfb& lfb, uint32_t type, uint32_t write_mode, uint32_t origin, uint32_t info);
// grLfbUnlock. Returns 1.
uint32_t unlock(Lfb& lfb, uint32_t type);

// grLfbWriteRegion from host memory at `data` (rows `stride` bytes apart). Returns 1.
uint32_t write_region(Lfb& lfb, uint32_t x, uint32_t y, uint32_t format, uint32_t width,
                      uint32_t height, uint32_t stride, const uint8_t* data);
// grLfbReadRegion: zeros into the destination. Returns 1.
uint32_t read_region(uint32_t width, uint32_t height, uint32_t stride, uint8_t* data);

// Every pixel untouched, the picture items released, no coverage (grSstWinOpen).
void clear(Lfb& lfb);
// Appends a picture item (emptying a list of more than 65533 first); returns its number,
// counted from 1.
uint32_t push_picture(Lfb& lfb, PictureItem item);
// Records a native picture's pixel; marks outside the screen are ignored.
void mark_picture_pixel(Lfb& lfb, uint32_t screen_width, uint32_t screen_height, uint16_t mark,
                        int32_t x, int32_t y, uint16_t expected);

// The centre rule of anchors: -1 left of 160, 1 right of 480, else 0; 2 for a whole-width span.
int8_t anchor_for(uint32_t x0, uint32_t x1, uint32_t screen_width);

// Steps 2 to 6 of a flush (the caller has flushed the batch and cleared `written`): scans the
// screen area, cuts out the written rectangle, resets it, splits it into parts when `split`
// (3D view drawn and a race margin above 0), and hands over the picture items with their
// anchors. Nothing when no pixel was written (the items are then released unseen).
// With `trace` (a trace frame) a split is logged at INFO as "    lfb parts [..]".
std::optional<Picture> take_picture(Lfb& lfb, uint32_t screen_width, uint32_t screen_height,
                                    bool split, bool trace = false);

// The split of a written rectangle into parts (mask: rect.width x rect.height bytes).
std::vector<LfbPart> split_parts(const LfbRect& rect, std::span<const uint8_t> mask,
                                 uint32_t screen_width);

}  // namespace qv::lfb

namespace qv::glide {
using lfb::CapturedPicture;
}  // namespace qv::glide
