/*
 * Keeps a 1024 x 1024 shadow image of 16-bit pixels in which every pixel starts as kUntouched, so
 * that pixels the game writes through the lock pointer or write_region can later be told apart.
 * take_picture scans the screen area for written pixels, cuts out their bounding rectangle with a
 * written mask, resets that rectangle to kUntouched and, when asked, splits it into anchored parts
 * through split_parts and runs. Native picture items from push_picture and pixels recorded by
 * mark_picture_pixel share the Lfb's coverage arrays and marked rectangle. take_picture drops from
 * the mask the game pixels those marks match, gives each item an anchor, and hands the items over
 * with the picture.
 */
#include "glide/lfb.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "guest/log.hpp"
#include "guest/mem.hpp"

namespace qv::lfb {

namespace {

// Pixel count of the whole image: 1024 * 1024 = 1048576.
constexpr size_t kPixels = size_t(kSide) * kSide;
// Four kUntouched pixels packed into one 64-bit word, so one compare tests four pixels; byte order
// does not matter because all four 16-bit halves are equal.
constexpr uint64_t kUntouchedWord = 0x0821082108210821ull;

// Resets the whole image, not just a screen area, to kUntouched.
void fill_untouched(uint16_t* pixels) { std::fill_n(pixels, kPixels, kUntouched); }

// Leftmost and one past the rightmost written pixel of a row's first `width` pixels, comparing
// four pixels at a time over untouched stretches.
std::optional<std::pair<uint32_t, uint32_t>> written_span(const uint16_t* row, uint32_t width) {
    // Left scan: whole words while at least four pixels remain, then single pixels for the tail or
    // inside the first word that differs.
    uint32_t left = 0;
    while (left + 4 <= width) {
        uint64_t w;
        std::memcpy(&w, row + left, 8);
        if (w != kUntouchedWord) break;
        left += 4;
    }
    while (left < width && row[left] == kUntouched) ++left;
    // Every pixel of the row is untouched, so the row has no span.
    if (left == width) return std::nullopt;
    // The right scan mirrors the left one but stops once fewer than four pixels remain above
    // `left`, so a word never reaches left of it. Example: width 640 with only pixel 10 written
    // gives left 10; right steps 640, 636, ... down to 12, then single steps stop at 11, so the
    // span is (10, 11).
    uint32_t right = width;
    while (right >= left + 4) {
        uint64_t w;
        std::memcpy(&w, row + right - 4, 8);
        if (w != kUntouchedWord) break;
        right -= 4;
    }
    while (row[right - 1] == kUntouched) --right;
    return std::pair{left, right};
}

// Runs of marked positions, a run going on over gaps of up to max_gap unmarked positions:
// (first, one past the last marked).
std::vector<std::pair<uint32_t, uint32_t>> runs(const std::vector<uint8_t>& marked, uint32_t max_gap) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // Positions are walked in order. A marked position joins the last run when i - end (the
    // unmarked positions since that run's end) is at most max_gap. With max_gap 3, a run ending at
    // 108 takes 111 (gap 3), but 112 starts a new run.
    for (uint32_t i = 0; i < marked.size(); ++i) {
        if (!marked[i]) continue;
        if (!out.empty() && i - out.back().second <= max_gap)
            out.back().second = i + 1;
        else
            out.emplace_back(i, i + 1);
    }
    return out;
}

int8_t centre_anchor(int64_t x0, int64_t x1) {
    // Division truncating towards zero, as the centre of a span that starts left of the screen.
    const int64_t c = ((x1 - 1) + x0) / 2;
    if (c < 160) return kAnchorLeft;
    if (c > 480) return kAnchorRight;
    return kAnchorCentre;
}

// Zeros coverage_mark only inside the marked rectangle, clamped to the current coverage size,
// rather than over the whole screen. coverage_expected is left as is, since take_picture ignores
// it wherever the mark is 0. marked is reset even when there is no coverage.
void zero_marked(Lfb& lfb) {
    if (lfb.marked && lfb.coverage_width != 0) {
        const MarkRect r = *lfb.marked;
        const uint32_t x1 = std::min(r.x1, lfb.coverage_width);
        const uint32_t y1 = std::min(r.y1, lfb.coverage_height);
        for (uint32_t y = r.y0; y < y1; ++y)
            for (uint32_t x = r.x0; x < x1; ++x) lfb.coverage_mark[size_t(y) * lfb.coverage_width + x] = 0;
    }
    lfb.marked.reset();
}

}  // namespace

// The image lives in a guest block of kSide * kStrideBytes bytes. storage owns it through a
// deleter that frees the block by its start address once the last Lfb sharing storage is gone.
std::optional<Lfb> make_lfb() {
    const auto block = mem::alloc_guest_block(kSide * kStrideBytes);
    if (!block) return std::nullopt;
    Lfb lfb;
    lfb.pixels = mem::guest_ptr<uint16_t>(*block);
    const uint32_t start = *block;
    lfb.storage = std::shared_ptr<void>(lfb.pixels, [start](void*) { mem::free_guest_block(start); });
    fill_untouched(lfb.pixels);
    return lfb;
}

// Same layout over a heap array; storage holds the array, so pixels stays valid while any copy of
// the Lfb lives.
Lfb make_heap_lfb() {
    Lfb lfb;
    auto block = std::shared_ptr<uint16_t[]>(new uint16_t[kPixels]);
    lfb.pixels = block.get();
    lfb.storage = std::move(block);
    fill_untouched(lfb.pixels);
    return lfb;
}

// Width and height pairs indexed by the resolution number; numbers 16 and up give nothing.
std::optional<std::pair<uint32_t, uint32_t>> resolution_size(uint32_t resolution) {
    static constexpr std::pair<uint32_t, uint32_t> kSizes[16] = {
        {320, 200}, {320, 240}, {400, 256}, {512, 384},  {640, 200},   {640, 350},
        {640, 400}, {640, 480}, {800, 600}, {960, 720},  {856, 480},   {512, 256},
        {1024, 768}, {1280, 1024}, {1600, 1200}, {400, 300},
    };
    if (resolution >= 16) return std::nullopt;
    return kSizes[resolution];
}

// Only a write lock (bit 0 of type set) changes the Lfb: it becomes locked and keeps the raw
// write_mode, 0xFF included. A read lock leaves both alone. The record gets the image address cast
// to 32 bits, the 2048-byte stride, and write_mode and origin, with 0xFF reported as 0.
uint32_t lock(Lfb& lfb, uint32_t type, uint32_t write_mode, uint32_t origin, LfbInfo& info) {
    if (type & 1) {
        lfb.locked = true;
        lfb.write_mode = write_mode;
    }
    info.pointer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lfb.pixels));
    info.stride = kStrideBytes;
    info.write_mode = write_mode == 0xFF ? 0 : write_mode;
    info.origin = origin == 0xFF ? 0 : origin;
    return 1;
}

// Fills a local record and, when info is not 0, copies its pointer, stride, write mode and origin
// as four consecutive dwords starting 4 bytes into the game's record. With info 0 only the lock
// state changes.
uint32_t lock_at(Lfb& lfb, uint32_t type, uint32_t write_mode, uint32_t origin, uint32_t info) {
    LfbInfo record;
    const uint32_t result = lock(lfb, type, write_mode, origin, record);
    if (info != 0) {
        // The size field (the first dword) is left as the game set it.
        const uint32_t fields[4] = {record.pointer, record.stride, record.write_mode, record.origin};
        std::memcpy(mem::guest_ptr<void>(info + 4), fields, sizeof fields);
    }
    return result;
}

// A write unlock (bit 0) raises written so the next flush scans the image; any unlock, read kind
// included, clears locked.
uint32_t unlock(Lfb& lfb, uint32_t type) {
    if (type & 1) lfb.written = 1;
    lfb.locked = false;
    return 1;
}

// written is raised first, so even a zero-size region or one wholly outside the image counts as a
// write. Formats up to 2 are read as 16-bit pixels and copied unchanged. Any other format is read
// as 32-bit pixels whose red, green and blue bytes keep their top 5, 6 and 5 bits as RGB565.
uint32_t write_region(Lfb& lfb, uint32_t x, uint32_t y, uint32_t format, uint32_t width,
                      uint32_t height, uint32_t stride, const uint8_t* data) {
    lfb.written = 1;
    if (x >= kSide || y >= kSide) return 1;
    // Pixels beyond the 1024 x 1024 image are dropped (and their source never read).
    const uint32_t columns = static_cast<uint32_t>(std::min<uint64_t>(width, kSide - x));
    const uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(height, kSide - y));
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* src = data + size_t(r) * stride;
        uint16_t* dst = &lfb.at(x, y + r);
        for (uint32_t c = 0; c < columns; ++c) {
            uint16_t pixel;
            if (format <= 2) {
                std::memcpy(&pixel, src + 2 * size_t(c), 2);
            } else {
                uint32_t p;
                std::memcpy(&p, src + 4 * size_t(c), 4);
                // Example: 0x00081000 (red 0x08, green 0x10, blue 0x00) gives 0x0800 | 0x0080 | 0
                // = 0x0880.
                pixel = static_cast<uint16_t>((p >> 8 & 0xF800) | (p >> 5 & 0x07E0) | (p >> 3 & 0x001F));
            }
            // A written kUntouched would look untouched at the flush, so it is stored as
            // kUntouchedStored and still counts as written.
            dst[c] = pixel == kUntouched ? kUntouchedStored : pixel;
        }
    }
    return 1;
}

// No image is read back: each of the height rows gets width * 2 zero bytes, at stride-byte steps.
// Bytes between a row's end and the next row are kept, and a zero width or height leaves data
// untouched.
uint32_t read_region(uint32_t width, uint32_t height, uint32_t stride, uint8_t* data) {
    if (width == 0 || height == 0) return 1;
    for (uint32_t r = 0; r < height; ++r) std::memset(data + size_t(r) * stride, 0, size_t(width) * 2);
    return 1;
}

// Unlike a flush, also drops the coverage arrays entirely (coverage_width 0 turns off pixel hiding
// until new marks arrive) and the marked rectangle. locked, write_mode and written are left as
// they are.
void clear(Lfb& lfb) {
    fill_untouched(lfb.pixels);
    lfb.items.clear();
    lfb.coverage_mark.clear();
    lfb.coverage_expected.clear();
    lfb.coverage_width = 0;
    lfb.coverage_height = 0;
    lfb.marked.reset();
}

// Once the list holds 65534 items, it is emptied and the marks zeroed before the push, so the
// returned numbers run from 1 to 65534 and then restart at 1.
uint32_t push_picture(Lfb& lfb, PictureItem item) {
    if (lfb.items.size() > 65533) {
        lfb.items.clear();
        zero_marked(lfb);
    }
    lfb.items.push_back(std::move(item));
    return static_cast<uint32_t>(lfb.items.size());
}

void mark_picture_pixel(Lfb& lfb, uint32_t screen_width, uint32_t screen_height, uint16_t mark,
                        int32_t x, int32_t y, uint16_t expected) {
    // Marks outside the screen are dropped. A mark of 0 is still stored and still grows the marked
    // rectangle, but take_picture ignores it.
    if (x < 0 || y < 0 || uint32_t(x) >= screen_width || uint32_t(y) >= screen_height) return;
    const size_t n = size_t(screen_width) * screen_height;
    // A new screen size reallocates both arrays, zeroed, at width x height, discarding earlier
    // marks.
    if (lfb.coverage_width != screen_width || lfb.coverage_height != screen_height ||
        lfb.coverage_mark.size() != n) {
        lfb.coverage_mark.assign(n, 0);
        lfb.coverage_expected.assign(n, 0);
        lfb.coverage_width = screen_width;
        lfb.coverage_height = screen_height;
    }
    const size_t at = size_t(y) * screen_width + uint32_t(x);
    lfb.coverage_mark[at] = mark;
    lfb.coverage_expected[at] = expected;
    const uint32_t ux = uint32_t(x), uy = uint32_t(y);
    // marked grows to the bounding rectangle, with exclusive ends, of every mark since it was last
    // reset, so zero_marked clears only that area.
    if (!lfb.marked) {
        lfb.marked = MarkRect{ux, uy, ux + 1, uy + 1};
    } else {
        MarkRect& r = *lfb.marked;
        r.x0 = std::min(r.x0, ux);
        r.y0 = std::min(r.y0, uy);
        r.x1 = std::max(r.x1, ux + 1);
        r.y1 = std::max(r.y1, uy + 1);
    }
}

// A span covering exactly 0 to screen_width is whole-width (2); any other span goes to the centre
// rule.
int8_t anchor_for(uint32_t x0, uint32_t x1, uint32_t screen_width) {
    if (x0 == 0 && x1 == screen_width) return kAnchorWhole;
    return centre_anchor(x0, x1);
}

std::vector<LfbPart> split_parts(const LfbRect& rect, std::span<const uint8_t> mask,
                                 uint32_t screen_width) {
    // First pass: marks each rect row holding any mask byte of 1. These rows are grouped into runs
    // that bridge up to 3 empty rows.
    std::vector<uint8_t> row_marks(rect.height, 0);
    for (uint32_t r = 0; r < rect.height; ++r) {
        const uint8_t* m = mask.data() + size_t(r) * rect.width;
        row_marks[r] = std::find(m, m + rect.width, 1) != m + rect.width;
    }
    std::vector<LfbPart> parts;
    for (const auto& [r0, r1] : runs(row_marks, 3)) {
        // Within one row run, a column counts as marked if any row of the run has a 1 there, and
        // columns are grouped bridging up to 63 empty columns. Each column run becomes a part in
        // screen coordinates, spanning the whole row run in y. Example: blocks at 10..110 and
        // 530..630 over rows 20..30 give two parts, anchored -1 (centre 59) and 1 (centre 579).
        std::vector<uint8_t> column_marks(rect.width, 0);
        for (uint32_t r = r0; r < r1; ++r) {
            const uint8_t* m = mask.data() + size_t(r) * rect.width;
            for (uint32_t c = 0; c < rect.width; ++c) column_marks[c] |= m[c];
        }
        for (const auto& [c0, c1] : runs(column_marks, 63)) {
            LfbPart p{rect.x + c0, rect.x + c1, rect.y + r0, rect.y + r1, 0};
            p.anchor = anchor_for(p.x0, p.x1, screen_width);
            parts.push_back(p);
        }
    }
    return parts;
}

std::optional<Picture> take_picture(Lfb& lfb, uint32_t screen_width, uint32_t screen_height,
                                    bool split, bool trace) {
    // The scan covers the screen clamped to the image, so written pixels right of or below the
    // screen are neither handed over nor reset.
    const uint32_t width = std::min(screen_width, kSide);
    const uint32_t height = std::min(screen_height, kSide);
    std::optional<uint32_t> top, bottom;
    // left starts at width and right at 0, so the first written row sets both.
    uint32_t left = width, right = 0;
    for (uint32_t y = 0; y < height; ++y) {
        const auto span = written_span(&lfb.at(0, y), width);
        if (!span) continue;
        if (!top) top = y;
        bottom = y;
        left = std::min(left, span->first);
        right = std::max(right, span->second);
    }
    // Nothing was written: the pending items are released unseen and the marks zeroed, while the
    // coverage arrays stay allocated.
    if (!top) {
        lfb.items.clear();
        zero_marked(lfb);
        return std::nullopt;
    }

    Picture pic;
    // The rectangle is the union of the row spans: it starts at left, is right - left wide, and
    // covers rows top through bottom inclusive.
    pic.rect = LfbRect{left, *top, right - left, *bottom + 1 - *top};
    const size_t n = size_t(pic.rect.width) * pic.rect.height;
    pic.pixels.resize(n);
    pic.mask.resize(n);
    for (uint32_t r = 0; r < pic.rect.height; ++r) {
        uint16_t* row = &lfb.at(pic.rect.x, pic.rect.y + r);
        uint16_t* out = pic.pixels.data() + size_t(r) * pic.rect.width;
        uint8_t* mask = pic.mask.data() + size_t(r) * pic.rect.width;
        for (uint32_t c = 0; c < pic.rect.width; ++c) {
            out[c] = row[c];
            mask[c] = row[c] != kUntouched;
        }
        // The copied rectangle is reset to kUntouched at once, so the next flush sees only newer
        // writes.
        std::fill_n(row, pic.rect.width, kUntouched);
    }

    // With split, the parts come from split_parts; without it, the whole rectangle becomes one
    // centre-anchored part.
    if (split) {
        pic.parts = split_parts(pic.rect, pic.mask, screen_width);
        if (trace && log::enabled(log::Info)) log::info("    lfb parts {}", describe(pic.parts));
    } else
        pic.parts.push_back(LfbPart{pic.rect.x, pic.rect.x + pic.rect.width, pic.rect.y,
                                    pic.rect.y + pic.rect.height, kAnchorCentre});

    // Coverage is consulted only when items are pending and coverage arrays exist.
    if (!lfb.items.empty()) {
        // Pixels a native picture draws itself are left to it.
        if (lfb.coverage_width != 0) {
            bool any = false;
            for (uint32_t r = 0; r < pic.rect.height; ++r) {
                const uint32_t y = pic.rect.y + r;
                for (uint32_t c = 0; c < pic.rect.width; ++c) {
                    const size_t i = size_t(r) * pic.rect.width + c;
                    if (!pic.mask[i]) continue;
                    const uint32_t x = pic.rect.x + c;
                    if (x < lfb.coverage_width && y < lfb.coverage_height) {
                        const size_t at = size_t(y) * lfb.coverage_width + x;
                        // A game pixel is hidden only where a nonzero mark recorded exactly the
                        // value the game stored there. A different value, or a mark of 0, keeps
                        // the game pixel.
                        if (lfb.coverage_mark[at] != 0 && lfb.coverage_expected[at] == pic.pixels[i]) {
                            pic.mask[i] = 0;
                            continue;
                        }
                    }
                    any = true;
                }
            }
            // If every mask byte was hidden, pixels and mask are emptied, while rect and parts
            // remain for the items' anchors.
            if (!any) {
                pic.pixels.clear();
                pic.mask.clear();
            }
        }
        // Marks are zeroed after each flush that has items, so the next frame's pictures mark
        // afresh.
        zero_marked(lfb);
        for (auto& item : lfb.items) {
            // Each item takes the anchor of the part its rectangle overlaps most by area; because
            // the test is >=, a tie goes to the later part. Example: an item at 100..600 over
            // parts 10..110 and 400..600, rows 0..10, overlaps them by 100 and 2000 pixels and
            // takes the right part's 1.
            int64_t best = 0;
            std::optional<int8_t> anchor;
            for (const auto& p : pic.parts) {
                const int64_t w = std::min<int64_t>(item.x1, p.x1) - std::max<int64_t>(item.x0, p.x0);
                const int64_t h = std::min<int64_t>(item.y1, p.y1) - std::max<int64_t>(item.y0, p.y0);
                if (w <= 0 || h <= 0) continue;
                if (w * h >= best) {
                    best = w * h;
                    anchor = p.anchor;
                }
            }
            // With no overlap, the item gets the centre rule on its own columns when splitting,
            // and centre otherwise.
            item.anchor = anchor ? *anchor : split ? centre_anchor(item.x0, item.x1) : kAnchorCentre;
        }
        // The list is moved into the picture and then cleared, so it is empty for the next frame.
        pic.items = std::move(lfb.items);
        lfb.items.clear();
    }
    return pic;
}

}  // namespace qv::lfb
