/*
 * Recovers sub-pixel screen positions for the game's model vertices and keeps them in an
 * open-addressed table keyed by the projection-table positions of the game's integer screen
 * coordinates. install resolves the game's addresses once and installs on_vertices. Each time that
 * hook runs it counts the model's vertices, sizes the table, reads the view (matrix, mirror flag,
 * centres and projection tables) and calls refine_vertex for each projected vertex, inserting each
 * result it gets. The table is cleared by bumping a generation number, and it is emptied whenever
 * precise geometry is off or the addresses are not yet resolved.
 */
#include "glide/subpixel.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "glide/glide.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"

namespace qv::subpixel {

namespace {

// Stored as a byte: nonzero means on, and it starts on.
std::atomic<uint8_t> g_precise_geometry{1};

// The game addresses the hook reads, resolved by install, and the image's host range.
struct Addresses {
    uint32_t model_vertices_ptr = 0;
    uint32_t transformed = 0;
    uint32_t matrix = 0;
    uint32_t screen_records = 0;
    uint32_t mirror_flag = 0;
    uint32_t centre_x = 0;
    uint32_t mirror_centre_x = 0;
    uint32_t centre_y = 0;
    uint32_t x_table_ptr = 0;
    uint32_t x_table_offset = 0;
    uint32_t y_table = 0;
    uint32_t y_table_offset = 0;
    uint32_t image_start = 0;
    // 64-bit so that base plus span cannot wrap past 2^32.
    uint64_t image_end = 0;
};
// Released after g_addresses is written and acquired by the hook before reading it, so a hook that
// sees true also sees the addresses.
std::atomic<bool> g_resolved{false};
Addresses g_addresses;

using mem::load;

bool in_image(const Addresses& a, uint32_t address, uint64_t length) {
    // Adds in 64 bits so that an address near 2^32 plus a length cannot wrap around and pass.
    return address >= a.image_start && uint64_t{address} + length <= a.image_end;
}

// The f32 table from `address` to the end of the image (nothing when it starts outside).
std::span<const float> table_in_image(const Addresses& a, uint32_t address) {
    // A table must start inside the image and be 4-byte aligned; its length runs to the image end,
    // and refine_vertex checks its indices against that length.
    if (!in_image(a, address, 0) || (address & 3) != 0) return {};
    return {mem::guest_ptr<const float>(address), static_cast<size_t>((a.image_end - address) / 4)};
}

uint32_t next_power_of_two(uint64_t n) {
    // Smallest power of two at least n, with 0 and 1 both giving 1; e.g. 600 gives 1024.
    uint64_t p = 1;
    while (p < n) p <<= 1;
    return static_cast<uint32_t>(p);
}

}  // namespace

uint32_t first_slot(uint32_t x_bits, uint32_t y_bits, uint32_t capacity) {
    const uint64_t key = uint64_t{x_bits} << 32 | y_bits;
    const uint64_t product = key * 0x9E3779B97F4A7C15ull;
    // Multiplies the packed key by a fixed odd constant, keeps the product's top 24 bits and masks
    // them to the capacity, which must be a power of two.
    return static_cast<uint32_t>(product >> 32 >> 8) & (capacity - 1);
}

void SubpixelTable::clear() {
    // Bumping the generation makes every slot stale at once without touching the arrays; 0 is
    // skipped because fresh slots hold generation 0 and would otherwise count as filled.
    if (++generation == 0) generation = 1;
    entries = 0;
}

void SubpixelTable::prepare(uint32_t vertex_count) {
    // Twice the vertex count rounded up to a power of two, never below kMinCapacity; e.g. 300
    // vertices need 1024 slots. The arrays are reallocated only when too small and never shrink.
    const uint32_t needed = std::max(kMinCapacity, next_power_of_two(2 * uint64_t{vertex_count}));
    if (capacity() < needed) {
        keys.assign(needed, SubpixelKey{});
        values.assign(needed, SubpixelValue{});
        generations.assign(needed, 0);
    }
    // Cleared after growing as well, so no entry of the last model stays live.
    clear();
}

bool SubpixelTable::insert(float x, float y, const SubpixelValue& value) {
    const uint32_t cap = capacity();
    // At least one slot stays empty: insert refuses once cap - 1 entries are held, so a lookup of
    // an absent key meets an empty slot.
    if (cap == 0 || entries >= cap - 1) return false;
    const uint32_t x_bits = std::bit_cast<uint32_t>(x);
    uint32_t slot = first_slot(x_bits, std::bit_cast<uint32_t>(y), cap);
    // Linear probing from the hashed slot, wrapping around through the capacity mask.
    for (uint32_t probes = 0; probes < cap; ++probes, slot = (slot + 1) & (cap - 1)) {
        if (generations[slot] == generation) {
            // A position already held keeps its first value, and the call reports false.
            if (keys[slot].x_bits == x_bits && keys[slot].y == y) return false;
            continue;
        }
        generations[slot] = generation;
        keys[slot] = SubpixelKey{y, x_bits};
        values[slot] = value;
        ++entries;
        return true;
    }
    return false;
}

const SubpixelValue* SubpixelTable::find(float x, float y) const {
    const uint32_t cap = capacity();
    if (cap == 0 || entries == 0) return nullptr;
    uint32_t slot = first_slot(std::bit_cast<uint32_t>(x), std::bit_cast<uint32_t>(y), cap);
    for (uint32_t probes = 0; probes < cap; ++probes, slot = (slot + 1) & (cap - 1)) {
        // A stale slot ends the search: slots fill in probe order and only clear removes entries,
        // so the key cannot lie beyond it.
        if (generations[slot] != generation) return nullptr;
        if (std::bit_cast<float>(keys[slot].x_bits) == x && keys[slot].y == y) return &values[slot];
    }
    return nullptr;
}

std::optional<Refined> refine_vertex(std::array<int16_t, 3> model, std::array<int32_t, 3> game,
                                     uint32_t screen, const ViewData& view) {
    if (screen == kNotProjected) return std::nullopt;
    const auto& m = view.matrix;
    const double x = model[0], y = model[1], z = model[2];
    // Each coordinate sums the model's x, y and z times matrix entries three apart, plus a
    // translation from m[9..11], all in double.
    double vx = double(m[0]) * x + double(m[3]) * y + double(m[6]) * z + double(m[9]);
    double vy = double(m[1]) * x + double(m[4]) * y + double(m[7]) * z + double(m[10]);
    double vz = double(m[2]) * x + double(m[5]) * y + double(m[8]) * z + double(m[11]);
    if (view.mirror) vx = -vx;
    const double gx = game[0], gy = game[1], gz = game[2];
    // A position the game's own integer one does not confirm is not used.
    if (!(std::fabs(vx - gx) <= 0.501 && std::fabs(vy - gy) <= 0.501 && std::fabs(vz - gz) <= 0.501)) {
        vx = gx;
        vy = gy;
        vz = gz;
    }
    const double d = vz - 128.0;
    // d <= -128 holds only when vz <= 0; the negated test also rejects NaN.
    if (!(d <= -128.0)) return std::nullopt;

    // screen holds x in its high 16 bits and y in its low 16, each sign-extended.
    const int32_t sx = static_cast<int16_t>(screen >> 16);
    const int32_t sy = static_cast<int16_t>(screen & 0xFFFF);
    const int64_t kx = int64_t{sx} + view.x_offset;
    const int64_t ky = int64_t{sy} + view.y_offset;
    // The index must lie within 1..2046 and have a neighbour on each side, since the slopes read
    // kx - 1 and kx + 1.
    if (kx < 1 || kx > 2046 || ky < 1 || ky > 2046) return std::nullopt;
    if (uint64_t(kx) + 1 >= view.x_table.size() || uint64_t(ky) + 1 >= view.y_table.size())
        return std::nullopt;
    const float fx = view.x_table[kx];
    // Central difference: half the change from the entry before to the entry after.
    const double slope_x = (double(view.x_table[kx + 1]) - double(view.x_table[kx - 1])) / 2;
    const float fy = view.y_table[ky];
    const double slope_y = (double(view.y_table[ky + 1]) - double(view.y_table[ky - 1])) / 2;

    const double u = view.mirror ? 65536.0 : 32768.0;
    const double q = 8388608.0 / d;
    const double ex = (2.0 * vx * q + view.centre_x) * (1.0 / 65536.0) - 0.5 - sx;
    const double ey = (vy * q) / u + view.centre_y - 0.5 - sy;
    // ex and ey are how far the exact projection lies from the game's integer screen position,
    // less half a pixel; more than 1.5 on either axis means they disagree and the vertex is
    // skipped.
    if (!(std::fabs(ex) <= 1.5 && std::fabs(ey) <= 1.5)) return std::nullopt;

    Refined r;
    r.key_x = fx;
    r.key_y = fy;
    // The fraction is scaled by the table's local slope; e.g. fx 100, ex 0.25 and slope 2 give
    // 100.5.
    r.value.x = static_cast<float>(fx + ex * slope_x);
    r.value.y = static_cast<float>(fy + ey * slope_y);
    // Is 1 whenever the game's own depth was used in place of vz.
    r.value.ratio = static_cast<float>((gz - 128.0) / d);
    return r;
}

void set_precise_geometry(bool on) noexcept { g_precise_geometry.store(on ? 1 : 0, std::memory_order_relaxed); }
bool precise_geometry() noexcept { return g_precise_geometry.load(std::memory_order_relaxed) != 0; }

std::expected<void, std::string> install(runtime::Machine& machine) {
    const auto& map = machine.image.link_map;
    const auto host = [&](uint32_t link) { return mem::link_to_host(map, link); };
    Addresses a;
    a.model_vertices_ptr = host(kModelVerticesPtrLink);
    a.transformed = host(kTransformedLink);
    a.matrix = host(kMatrixLink);
    a.screen_records = host(kScreenRecordsLink);
    a.mirror_flag = host(kMirrorFlagLink);
    a.centre_x = host(kCentreXLink);
    a.mirror_centre_x = host(kMirrorCentreXLink);
    a.centre_y = host(kCentreYLink);
    a.x_table_ptr = host(kXTablePtrLink);
    a.x_table_offset = host(kXTableOffsetLink);
    a.y_table = host(kYTableLink);
    a.y_table_offset = host(kYTableOffsetLink);
    a.image_start = machine.image.base;
    a.image_end = uint64_t{machine.image.base} + machine.image.span;
    // The whole set is built locally and published before the flag is raised, so the hook never
    // reads a partly filled set.
    g_addresses = a;
    g_resolved.store(true, std::memory_order_release);
    return hooks::install_hook(machine, "sub-pixel vertices", kVerticesHookLink, on_vertices);
}

void on_vertices(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                 uint32_t context) noexcept {
    // Continue is set first, so every early return still lets the game go on.
    action = hooks::HookAction::Continue(context);
    if (!machine.glide) return;
    SubpixelTable& table = machine.glide->subpixel;
    if (!precise_geometry() || !g_resolved.load(std::memory_order_acquire)) {
        // Cleared so that no position from an earlier model can be found.
        table.clear();
        return;
    }
    const Addresses& a = g_addresses;

    // The model's vertices, up to the end mark, as far as they are readable (inside the image
    // or in the committed region that holds them).
    const uint32_t vertices = load<uint32_t>(a.model_vertices_ptr);
    // Stays 0 when the list is neither in the image nor in a readable region, and the count below
    // then gives 0 vertices.
    uint64_t readable_end = 0;
    if (in_image(a, vertices, 0)) {
        readable_end = a.image_end;
    } else if (const auto region = mem::readable_region(vertices)) {
        readable_end = region->second;
    }
    uint32_t n = 0;
    // Reads 6 bytes per vertex and stops at kMaxModelVertices, at the readable end or at an x of
    // 0x7FFF.
    while (n < kMaxModelVertices && uint64_t{vertices} + 6 * (n + 1) <= readable_end &&
           load<int16_t>(vertices + 6 * n) != 0x7FFF)
        ++n;
    table.prepare(n);

    ViewData view;
    std::memcpy(view.matrix.data(), mem::guest_ptr<const void>(a.matrix), sizeof view.matrix);
    view.mirror = (load<uint8_t>(a.mirror_flag) & 1) != 0;
    // The mirrored view has its own centre x.
    view.centre_x = load<int32_t>(view.mirror ? a.mirror_centre_x : a.centre_x);
    view.centre_y = load<int32_t>(a.centre_y);
    view.x_table = table_in_image(a, load<uint32_t>(a.x_table_ptr));
    view.x_offset = load<int32_t>(a.x_table_offset);
    // The x table is found through a pointer, the y table at a fixed address; either is empty when
    // it starts outside the image.
    view.y_table = table_in_image(a, a.y_table);
    view.y_offset = load<int32_t>(a.y_table_offset);

    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t record = a.screen_records + 6 * i;
        const uint32_t transformed = a.transformed + 12 * i;
        // Stops at the first record or transformed vertex that lies outside the image; records are
        // 6 bytes apart with 4 read, transformed vertices are 12.
        if (!in_image(a, record, 4) || !in_image(a, transformed, 12)) break;
        const uint32_t screen = load<uint32_t>(record);
        if (screen == kNotProjected) continue;
        std::array<int16_t, 3> model;
        std::memcpy(model.data(), mem::guest_ptr<const void>(vertices + 6 * i), 6);
        std::array<int32_t, 3> game;
        std::memcpy(game.data(), mem::guest_ptr<const void>(transformed), 12);
        // A vertex that refine_vertex rejects leaves no entry, and a repeated key keeps the first
        // vertex's value.
        if (const auto r = refine_vertex(model, game, screen, view)) table.insert(r->key_x, r->key_y, r->value);
    }
}

}  // namespace qv::subpixel
