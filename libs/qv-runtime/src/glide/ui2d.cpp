/*
 * Replaces the game's stretched 2D pictures with picture items drawn from their unstretched
 * sources. A resize hook copies each source, keyed by the address of the game's stretched copy,
 * and the load hooks move entries to the key a later blit uses. While the frame buffer is locked,
 * each blit hook checks once per source that the game's pixels match a row DDA of the source,
 * pushes a picture item to the lfb state and marks each pixel the game writes. Sources are evicted
 * oldest first by bytes, and RGBA conversions are cached by hash.
 */
#include "glide/ui2d.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "glide/glide.hpp"
#include "guest/env.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"

namespace qv::ui2d {

namespace {

// A process-wide switch read by every hook through keep_game_pictures; relaxed ordering, since
// only the flag itself is read and written.
std::atomic<bool> g_keep{false};

uint32_t link(const runtime::Machine& machine, uint32_t address) {
    return mem::link_to_host(machine.image.link_map, address);
}
// Gives nothing when mem::read_bytes reports failure, so each hook returns early on an unreadable
// pointer.
std::optional<uint32_t> read32(uint32_t address) {
    uint32_t v = 0;
    if (!mem::read_bytes(address, std::span(reinterpret_cast<uint8_t*>(&v), 4))) return std::nullopt;
    return v;
}

// At most kWarningLimit warnings are logged per UiPictures; later ones are dropped without being
// counted.
void warn(UiPictures& ui, std::string_view text) {
    if (ui.warnings >= kWarningLimit) return;
    ui.warnings += 1;
    log::warn("2D pictures: {}", text);
}

// The source's verification, run at most once (the answer is kept under its lock).
template <typename Check>
bool verified(const SourcePicture& source, std::string_view kind, UiPictures& ui, Check&& check) {
    // The check runs under the source's lock, so two callers cannot both run it. The answer is
    // stored before returning, so a source that differs is never drawn and warns only once.
    std::lock_guard lock(source.mutex);
    if (source.verified != Verified::NotYet) return source.verified == Verified::Matches;
    const bool ok = check();
    source.verified = ok ? Verified::Matches : Verified::Differs;
    if (ok) {
        log::debug("2D pictures: {} {}x{} (stretched to {} rows) matches its source", kind, source.width, source.rows,
                   source.stretched_rows);
    } else {
        warn(ui, fmt::format("{} {}x{}: the stretched copy differs from the row DDA; left to the frame buffer", kind,
                             source.width, source.rows));
    }
    return ok;
}

// The shared_ptr keeps the source alive for the caller whatever later happens to its entry in
// ui.sources.
std::shared_ptr<SourcePicture> find(UiPictures& ui, uint32_t key) {
    const auto it = ui.sources.find(key);
    return it == ui.sources.end() ? nullptr : it->second;
}

// Pictures are replaced only while glide state exists, its linear frame buffer is locked and game
// pictures are not kept.
bool frame_buffer_open(const runtime::Machine& machine) {
    return !keep_game_pictures() && machine.glide && machine.glide->lfb.locked;
}

// The picture number is cut to 16 bits here.
void mark(glide::GlideState& s, uint32_t number, int32_t x, int32_t y, uint16_t colour) {
    lfb::mark_picture_pixel(s.lfb, s.screen_width, s.screen_height, static_cast<uint16_t>(number), x, y, colour);
}

}  // namespace

// Created on first use; every hook goes through this, so the state exists before the first source
// is registered.
UiPictures& pictures(runtime::Machine& machine) {
    if (!machine.ui2d) machine.ui2d = std::make_unique<UiPictures>();
    return *machine.ui2d;
}

bool keep_game_pictures() { return g_keep.load(std::memory_order_relaxed); }
void set_keep_game_pictures(bool keep) { g_keep.store(keep, std::memory_order_relaxed); }

// Matches case-insensitively on ASCII letters at an exact length of 8: "ORIGINAL" and "Original"
// match, while " original", "originals" and an unset variable do not.
bool asks_original(std::optional<std::string_view> value) {
    if (!value || value->size() != 8) return false;
    static constexpr std::string_view kWord = "original";
    for (size_t i = 0; i < 8; ++i) {
        char c = (*value)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kWord[i]) return false;
    }
    return true;
}

std::expected<void, std::string> install(runtime::Machine& machine) {
    // Reset first, so a second install does not inherit an earlier setting.
    set_keep_game_pictures(false);
    const auto scaling = env::read("QV_UI_SCALING");
    if (asks_original(scaling ? std::optional<std::string_view>(*scaling) : std::nullopt)) {
        set_keep_game_pictures(true);
        log::info("2D pictures: drawn as the 3dfx build drew them (QV_UI_SCALING=original)");
    }
    // Without real DOS memory no hook is installed and the call still succeeds; the game keeps
    // drawing its own pictures.
    if (!machine.conv.real) {
        set_keep_game_pictures(true);
        log::warn("2D pictures: drawn as the 3dfx build drew them (DOS memory is virtual)");
        return {};
    }
    const std::pair<const char*, std::pair<uint32_t, hooks::HookHandler>> hooks_in_order[] = {
        {"2D pictures: resize", {kResizeLink, &on_resize}},
        {"2D pictures: background loaded", {kBackgroundLoadedLink, &on_background_loaded}},
        {"2D pictures: mirror frame loaded", {kMirrorFrameLoadedLink, &on_mirror_frame_loaded}},
        {"2D pictures: sprite blit", {kSpriteBlitLink, &on_sprite_blit}},
        {"2D pictures: picture blit", {kPictureBlitLink, &on_picture_blit}},
        {"2D pictures: run-length blit", {kRunLengthBlitLink, &on_run_length_blit}},
    };
    // Hooks are installed in the listed order. The first failure returns its error and leaves the
    // earlier ones installed.
    for (const auto& [name, site] : hooks_in_order) {
        if (auto r = hooks::install_hook(machine, name, site.first, site.second); !r) return r;
    }
    return {};
}

void register_source(UiPictures& ui, uint32_t key, uint32_t width, uint32_t rows, uint32_t stretched_rows,
                     std::vector<uint8_t> pixels, std::optional<std::vector<uint16_t>> palette) {
    // Each registration takes a new sequence number. It serves as the age for eviction and as part
    // of the conversion hash, so a replaced or rekeyed picture never reuses an older conversion.
    ui.sequence += 1;
    auto source = std::make_shared<SourcePicture>();
    source->sequence = ui.sequence;
    source->width = width;
    source->rows = rows;
    source->stretched_rows = stretched_rows;
    source->pixels = std::move(pixels);
    source->palette = std::move(palette);
    // The new pixels are added before any replaced entry's are subtracted, so after the branch the
    // total counts exactly the stored sources.
    ui.byte_total += static_cast<uint32_t>(source->pixels.size());
    if (auto it = ui.sources.find(key); it != ui.sources.end()) {
        ui.byte_total -= static_cast<uint32_t>(it->second->pixels.size());
        it->second = std::move(source);
    } else {
        ui.sources.emplace(key, std::move(source));
    }
    // Above kByteLimit, sources are dropped oldest sequence first until the total is at most
    // kByteTrim. The one just stored has the highest sequence, so it is considered last.
    if (ui.byte_total <= kByteLimit) return;
    std::vector<std::pair<uint64_t, uint32_t>> by_age;
    for (const auto& [k, s] : ui.sources) by_age.emplace_back(s->sequence, k);
    std::sort(by_age.begin(), by_age.end());
    for (const auto& [sequence, k] : by_age) {
        if (ui.byte_total <= kByteTrim) break;
        const auto it = ui.sources.find(k);
        ui.byte_total -= static_cast<uint32_t>(it->second->pixels.size());
        ui.sources.erase(it);
    }
}

// Moves a source to a new key as a fresh registration: the pixels are copied, it gets a new
// sequence and an unverified state, and its palette is replaced by the given one. Returns false
// when no source has the old key.
bool rekey_source(UiPictures& ui, uint32_t old_key, uint32_t new_key, std::optional<std::vector<uint16_t>> palette) {
    const auto it = ui.sources.find(old_key);
    if (it == ui.sources.end()) return false;
    const auto source = it->second;
    ui.byte_total -= static_cast<uint32_t>(source->pixels.size());
    ui.sources.erase(it);
    register_source(ui, new_key, source->width, source->rows, source->stretched_rows, source->pixels,
                    std::move(palette));
    return true;
}

// Maps each stretched row to a source row with a 32-bit DDA. The step is (rows - 1) /
// stretched_rows as a fraction of 2^32, and each carry out of the accumulator moves one row on.
// For 2 rows stretched to 4, the step is 0x40000000 and the map is {0, 0, 0, 1}.
std::vector<uint32_t> row_map(uint32_t rows, uint32_t stretched_rows) {
    std::vector<uint32_t> map(stretched_rows);
    if (rows > 0 && rows < stretched_rows) {
        const uint32_t s = static_cast<uint32_t>((((rows - 1) << 16) / stretched_rows) << 16);
        uint32_t acc = 0, row = 0;
        for (uint32_t n = 0; n < stretched_rows; ++n) {
            const uint32_t next = acc + s;
            if (next < acc) ++row;
            acc = next;
            map[n] = row;
        }
    } else {
        // Without stretching, row n maps to itself, clamped to the last row; with zero rows, every
        // entry is 0.
        for (uint32_t n = 0; n < stretched_rows; ++n) map[n] = rows == 0 ? 0 : std::min(n, rows - 1);
    }
    return map;
}

// Decodes a stream of 32-bit counts: a positive count is followed by that many literal bytes, a
// negative one skips pixels, and zero ends. For 3 a b c, -5, 2 d e, 0 the positions are 0, 1, 2, 8
// and 9. Gives nothing if the stream passes data_end, a literal passes `pixels`, or kMaxRuns
// counts (skips included) come before the end.
std::optional<std::vector<RunLengthPixel>> decode_run_length(uint32_t data, uint32_t data_end, uint64_t pixels) {
    std::vector<RunLengthPixel> out;
    // Kept in 64 bits, so at + n and k + n cannot wrap before the bounds checks.
    uint64_t at = data;
    uint64_t k = 0;
    for (uint32_t runs = 0;; ++runs) {
        if (runs >= kMaxRuns) return std::nullopt;
        if (at + 4 > data_end) return std::nullopt;
        const int32_t count = mem::load<int32_t>(static_cast<uint32_t>(at));
        at += 4;
        if (count == 0) return out;
        if (count < 0) {
            // A skip moves forwards by the count's magnitude.
            k += static_cast<uint64_t>(-int64_t{count});
            continue;
        }
        const auto n = static_cast<uint64_t>(count);
        if (at + n > data_end || k + n > pixels) return std::nullopt;
        const uint8_t* bytes = mem::guest_ptr<const uint8_t>(static_cast<uint32_t>(at));
        for (uint64_t i = 0; i < n; ++i) out.push_back({static_cast<uint32_t>(k + i), bytes[i]});
        at += n;
        k += n;
    }
}

// Expands RGB565 to 8 bits a channel by repeating each channel's top bits in its low bits, so 31
// becomes 255 and 0 stays 0. Red lands in the low byte and alpha is 255. Index 0 is transparent
// unless opaque_zero, and so is any index beyond the palette.
std::vector<uint32_t> to_rgba(std::span<const uint8_t> pixels, std::span<const uint16_t> palette, bool opaque_zero) {
    std::vector<uint32_t> out(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        const uint8_t index = pixels[i];
        if ((index == 0 && !opaque_zero) || index >= palette.size()) {
            out[i] = 0;
            continue;
        }
        const uint32_t c = palette[index];
        const uint32_t r = ((c >> 11) << 3) | (c >> 13);
        const uint32_t g = (((c >> 5) & 63) << 2) | ((c >> 9) & 3);
        const uint32_t b = ((c & 31) << 3) | ((c >> 2) & 7);
        out[i] = r | g << 8 | b << 16 | 0xFF000000u;
    }
    return out;
}

// Mixes in the style of FNV-1a, but over whole values instead of bytes: the sequence, the
// transparency flag and every palette entry. So the same source under another palette or
// transparency gets its own conversion.
uint64_t picture_hash(uint64_t sequence, bool opaque_zero, std::span<const uint16_t> palette) {
    constexpr uint64_t kPrime = 0x100000001B3ull;
    uint64_t h = 0xCBF29CE484222325ull;
    h = (h ^ sequence) * kPrime;
    h = (h ^ (opaque_zero ? 1u : 0u)) * kPrime;
    for (const uint16_t entry : palette) h = (h ^ entry) * kPrime;
    return h;
}

std::shared_ptr<const ConvertedPicture> converted_picture(UiPictures& ui, const SourcePicture& source,
                                                          std::span<const uint16_t> palette, bool opaque_zero) {
    const uint64_t h = picture_hash(source.sequence, opaque_zero, palette);
    // The cache is keyed by the hash alone.
    if (const auto it = ui.converted.find(h); it != ui.converted.end()) return it->second;
    auto picture = std::make_shared<ConvertedPicture>();
    picture->hash = h;
    picture->pixels = to_rgba(source.pixels, palette, opaque_zero);
    picture->width = source.width;
    picture->rows = source.rows;
    // Past kCacheLimit the whole cache is dropped at once; callers holding a returned picture keep
    // it through its shared pointer.
    if (ui.converted.size() > kCacheLimit) ui.converted.clear();
    ui.converted.emplace(h, picture);
    return picture;
}

// 256 RGB565 entries, 512 bytes; gives nothing when any of them is unreadable.
std::optional<std::vector<uint16_t>> read_palette(uint32_t address) {
    std::vector<uint16_t> palette(256);
    if (!mem::read_bytes(address, std::span(reinterpret_cast<uint8_t*>(palette.data()), 512))) return std::nullopt;
    return palette;
}

// The whole stretched range must be readable first. Then each game row, width bytes long, must
// equal the source row the DDA picks for it.
bool verify_sprite(const SourcePicture& s, uint32_t stretched) {
    const uint64_t bytes = uint64_t{s.width} * s.stretched_rows;
    if (bytes > 0xFFFFFFFFull || !mem::is_readable(stretched, static_cast<uint32_t>(bytes))) return false;
    const auto map = row_map(s.rows, s.stretched_rows);
    for (uint32_t n = 0; n < s.stretched_rows; ++n) {
        if (std::memcmp(mem::guest_ptr<const uint8_t>(stretched + n * s.width), s.pixels.data() + size_t(map[n]) * s.width,
                        s.width) != 0) {
            return false;
        }
    }
    return true;
}

// Takes only 640-wide backgrounds with a full palette. Each 16-bit game pixel must equal the
// palette entry of the source pixel on the mapped row.
bool verify_background(const SourcePicture& s, uint32_t pixels16) {
    if (s.width != 640 || !s.palette || s.palette->size() < 256) return false;
    const uint64_t bytes = uint64_t{640} * 2 * s.stretched_rows;
    if (bytes > 0xFFFFFFFFull || !mem::is_readable(pixels16, static_cast<uint32_t>(bytes))) return false;
    const auto map = row_map(s.rows, s.stretched_rows);
    const auto* game = mem::guest_ptr<const uint16_t>(pixels16);
    for (uint32_t n = 0; n < s.stretched_rows; ++n) {
        for (uint32_t x = 0; x < 640; ++x) {
            if (game[size_t(n) * 640 + x] != (*s.palette)[s.pixels[size_t(map[n]) * 640 + x]]) return false;
        }
    }
    return true;
}

// Builds the expected pitch-wide image (DDA rows, zeros right of the width). Then it decodes the
// game's run-length data up to the end of its readable region and requires the two to match byte
// for byte. Bounding pitch and rows bounds both allocations.
bool verify_mirror_frame(const SourcePicture& s, uint32_t data, uint32_t pitch) {
    if (pitch < s.width || pitch > lfb::kSide || s.stretched_rows > kMaxRows) return false;
    const uint64_t cells = uint64_t{s.stretched_rows} * pitch;
    std::vector<uint8_t> expected(cells, 0);
    const auto map = row_map(s.rows, s.stretched_rows);
    for (uint32_t n = 0; n < s.stretched_rows; ++n) {
        std::memcpy(expected.data() + size_t(n) * pitch, s.pixels.data() + size_t(map[n]) * s.width, s.width);
    }
    const auto region = mem::readable_region(data);
    if (!region) return false;
    const auto decoded = decode_run_length(data, static_cast<uint32_t>(std::min<uint64_t>(region->second, 0xFFFFFFFFu)),
                                           cells);
    if (!decoded) return false;
    std::vector<uint8_t> image(cells, 0);
    for (const auto& p : *decoded) image[p.position] = p.value;
    return image == expected;
}

// The stack holds the return address, source and destination; eax holds the width, edx the rows
// and ecx the stretched rows, and ebx must equal the width. Only calls from the listed caller link
// addresses are recorded, keyed by the destination.
void on_resize(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs, uint32_t context) noexcept {
    // Every path lets the game continue; these handlers only watch and record.
    action = hooks::HookAction::Continue(context);
    const uint32_t esp = regs.site_esp();
    const auto ret = read32(esp), source = read32(esp + 4), destination = read32(esp + 8);
    if (!ret || !source || !destination) return;
    const auto caller = mem::host_to_link(machine.image.link_map, *ret);
    if (!caller || std::ranges::find(kResizeCallers, *caller) == std::end(kResizeCallers)) return;
    const uint32_t width = regs.eax, rows = regs.edx, stretched = regs.ecx;
    // Stretched rows are bounded like rows, so that a bad call cannot make the checks allocate
    // without bound.
    if (width < 1 || width > 4096 || rows < 1 || rows > 4096 || stretched < rows || stretched > kMaxRows ||
        regs.ebx != width) {
        return;
    }
    std::vector<uint8_t> pixels(size_t(width) * rows);
    if (!mem::read_bytes(*source, pixels)) return;
    register_source(pictures(machine), *destination, width, rows, stretched, std::move(pixels), std::nullopt);
}

void on_background_loaded(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                          uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    auto& ui = pictures(machine);
    // The old key is read from the stack frame at esp + 180; the new key and the palette address
    // come from the record at esi.
    const auto old_key = read32(regs.site_esp() + 180), new_key = read32(regs.esi), at = read32(regs.esi + 4);
    if (!old_key || !new_key || !at) return;
    auto palette = read_palette(*at);
    if (!palette || !rekey_source(ui, *old_key, *new_key, std::move(palette))) {
        warn(ui, fmt::format("background at {:#x}: its picture was not seen", regs.esi));
    }
}

void on_mirror_frame_loaded(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                            uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    auto& ui = pictures(machine);
    // The old key is at esp + 188; the word at esp points to the new key.
    const auto old_key = read32(regs.site_esp() + 188), pointer = read32(regs.site_esp());
    if (!old_key || !pointer) return;
    const auto new_key = read32(*pointer);
    if (!new_key || !rekey_source(ui, *old_key, *new_key, std::nullopt)) {
        warn(ui, fmt::format("mirror frame at {:#x}: its picture was not seen", *pointer));
    }
}

void on_picture_blit(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                     uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    // Only a call with eax and edx both 0, a width of 640 at ebx + 8 and a zero 16-bit word at ebx
    // + 20 is taken; any other call stays the game's.
    if (!frame_buffer_open(machine) || regs.eax != 0 || regs.edx != 0) return;
    const auto width = read32(regs.ebx + 8);
    uint16_t word = 0xFFFF;
    if (!width || *width != 640 || !mem::read_bytes(regs.ebx + 20, std::span(reinterpret_cast<uint8_t*>(&word), 2)) ||
        word != 0) {
        return;
    }
    auto& ui = pictures(machine);
    // ecx is both the key and the address of the game's 16-bit pixels. The source must be an
    // unstretched, 640-wide picture with a palette.
    const auto source = find(ui, regs.ecx);
    if (!source || !source->palette || source->width != 640 || source->stretched_rows != source->rows ||
        source->rows == 0) {
        return;
    }
    const uint32_t pixels16 = regs.ecx;
    if (!verified(*source, "background", ui, [&] { return verify_background(*source, pixels16); })) return;
    auto& s = *machine.glide;
    // At most 480 rows are marked, while the item keeps the full height; backgrounds convert index
    // 0 as opaque.
    const int32_t visible_rows = static_cast<int32_t>(std::min<uint32_t>(source->rows, 480));
    lfb::PictureItem item;
    item.picture = converted_picture(ui, *source, *source->palette, true);
    item.width = 640;
    item.height = static_cast<float>(source->rows);
    item.x1 = 640;
    item.y1 = visible_rows;
    const uint32_t number = lfb::push_picture(s.lfb, std::move(item));
    const auto* game = mem::guest_ptr<const uint16_t>(pixels16);
    for (int32_t y = 0; y < visible_rows; ++y) {
        // Each mark carries the game's own 16-bit colour at that pixel.
        for (int32_t x = 0; x < 640; ++x) mark(s, number, x, y, game[size_t(y) * 640 + size_t(x)]);
    }
}

void on_sprite_blit(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    if (!frame_buffer_open(machine)) return;
    // Reads the current sprite record, four ints whose first must have bit 0 set. Its fourth
    // selects a 24-byte table entry with x and y offsets, width, height, a pixel offset added to
    // the pixel base (the key) and a palette index.
    const auto sprite = read32(link(machine, kSpritePointerLink));
    if (!sprite) return;
    std::array<int32_t, 4> sp{};
    if (!mem::read_bytes(*sprite, std::span(reinterpret_cast<uint8_t*>(sp.data()), 16)) || (sp[0] & 1) == 0) return;
    const auto table = read32(link(machine, kSpriteTableLink));
    if (!table) return;
    std::array<int32_t, 6> entry{};
    if (!mem::read_bytes(*table + static_cast<uint32_t>(sp[3]) * 24u, std::span(reinterpret_cast<uint8_t*>(entry.data()), 24))) {
        return;
    }
    const auto pixel_base = read32(link(machine, kSpritePixelBaseLink));
    const auto palette_base = read32(link(machine, kPaletteBaseLink));
    if (!pixel_base || !palette_base) return;
    const int32_t x = entry[0] + sp[1], y = entry[1] + sp[2];
    const int32_t w = entry[2], h = entry[3];
    const uint32_t key = static_cast<uint32_t>(entry[4]) + *pixel_base;
    auto& ui = pictures(machine);
    const auto source = find(ui, key);
    // Sprite sources come from resize without a palette; the width and height must match the
    // source's width and stretched rows.
    if (!source || source->palette || w <= 0 || h <= 0 || source->width != uint32_t(w) ||
        source->stretched_rows != uint32_t(h)) {
        return;
    }
    // Verified before clipping, so even a fully clipped sprite is checked once.
    if (!verified(*source, "sprite", ui, [&] { return verify_sprite(*source, key); })) return;
    std::array<int32_t, 4> clip{};
    for (int i = 0; i < 4; ++i) {
        const auto v = read32(link(machine, kClipLinks[i]));
        if (!v) return;
        clip[i] = static_cast<int32_t>(*v);
    }
    // clip[0] and clip[1] bound x, and clip[2] and clip[3] bound y, with the upper bounds
    // exclusive; an empty box draws nothing.
    const int32_t x0 = std::max(x, clip[0]), x1 = std::min(x + w, clip[1]);
    const int32_t y0 = std::max(y, clip[2]), y1 = std::min(y + h, clip[3]);
    if (x0 >= x1 || y0 >= y1) return;
    // Each palette takes 512 bytes, so the entry's index is scaled by 512.
    const auto palette = read_palette(*palette_base + static_cast<uint32_t>(entry[5]) * 512u);
    if (!palette) return;
    auto& s = *machine.glide;
    lfb::PictureItem item;
    item.picture = converted_picture(ui, *source, *palette, false);
    item.x = static_cast<float>(x);
    item.y = static_cast<float>(y);
    item.width = static_cast<float>(w);
    item.height = static_cast<float>(h);
    item.x0 = x0;
    item.y0 = y0;
    item.x1 = x1;
    item.y1 = y1;
    const uint32_t number = lfb::push_picture(s.lfb, std::move(item));
    const auto* stretched = mem::guest_ptr<const uint8_t>(key);
    for (int32_t py = y0; py < y1; ++py) {
        for (int32_t px = x0; px < x1; ++px) {
            const uint8_t b = stretched[size_t(py - y) * size_t(w) + size_t(px - x)];
            // Index 0 is left unmarked, matching the transparent index 0 of the conversion.
            if (b != 0) mark(s, number, px, py, (*palette)[b]);
        }
    }
}

void on_run_length_blit(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                        uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    if (!frame_buffer_open(machine)) return;
    auto& ui = pictures(machine);
    const auto source = find(ui, regs.edx);
    // edx is both the key and the run-length data, and eax is the destination in the game's frame
    // buffer, whose base and pitch come from the game's globals.
    const auto base = read32(link(machine, kFrameBufferLink));
    const auto pitch_bytes = read32(link(machine, kPitchLink));
    if (!source || !base || !pitch_bytes) return;
    // The pitch is counted in 16-bit pixels from here on.
    const uint32_t pitch = *pitch_bytes / 2;
    // The destination must lie at or above the base at an even byte offset, and the pitch must
    // hold the source's width; mirror frames have no palette.
    if (regs.eax < *base || (regs.eax - *base) % 2 != 0 || pitch == 0 || source->palette || pitch < source->width) {
        return;
    }
    // The game draws into the shadow frame buffer: a wider pitch is a bad value, and the check
    // would decode into images of that pitch.
    if (pitch > lfb::kSide) {
        // std::exchange makes this warning appear once per UiPictures.
        if (!std::exchange(ui.pitch_warned, true)) {
            warn(ui, fmt::format("mirror frame at {:#x}: frame buffer pitch of {} bytes is wider than the frame buffer; "
                                 "left to the frame buffer",
                                 regs.edx, *pitch_bytes));
        }
        return;
    }
    const uint32_t offset = (regs.eax - *base) / 2;
    // The offset is in pixels: with pitch 640, offset 1290 gives x 10 and y 2.
    const uint32_t x = offset % pitch, y = offset / pitch;
    const uint32_t data = regs.edx;
    if (!verified(*source, "mirror frame", ui, [&] { return verify_mirror_frame(*source, data, pitch); })) return;
    const auto palette = read_palette(regs.ebx);
    if (!palette) return;
    // The marks first: a picture whose data no longer decodes is left to the frame buffer alone,
    // not drawn as well as the game's pixels.
    const auto region = mem::readable_region(data);
    if (!region) return;
    const auto decoded = decode_run_length(data, static_cast<uint32_t>(std::min<uint64_t>(region->second, 0xFFFFFFFFu)),
                                           uint64_t{source->stretched_rows} * pitch);
    if (!decoded) return;
    auto& s = *machine.glide;
    lfb::PictureItem item;
    item.picture = converted_picture(ui, *source, *palette, false);
    item.x = static_cast<float>(x);
    item.y = static_cast<float>(y);
    item.width = static_cast<float>(source->width);
    item.height = static_cast<float>(source->stretched_rows);
    item.x0 = static_cast<int32_t>(x);
    item.y0 = static_cast<int32_t>(y);
    // The item's box is cut to 640 x 480.
    item.x1 = static_cast<int32_t>(std::min<uint32_t>(x + source->width, 640));
    item.y1 = static_cast<int32_t>(std::min<uint32_t>(y + source->stretched_rows, 480));
    const uint32_t number = lfb::push_picture(s.lfb, std::move(item));
    for (const auto& p : *decoded) {
        // Positions are relative to the destination and wrap onto rows by the pitch: position 700
        // from offset 1290 is pixel 1990, which is x 70 and y 3 at pitch 640.
        const uint64_t at = uint64_t{offset} + p.position;
        mark(s, number, static_cast<int32_t>(at % pitch), static_cast<int32_t>(at / pitch), (*palette)[p.value]);
    }
}

}  // namespace qv::ui2d
