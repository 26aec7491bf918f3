/*
 * Tags each Glide batch with the kind of object and the model part the game is drawing, and fits
 * depth planes to its flat polygons, all through four guest hooks. on_object_kinds looks up the
 * object address in esi in a kind map, rebuilt once per frame from the game's object table, then
 * flushes the pending batch and starts a new object. on_model_part likewise flushes and starts a
 * new part, so each batch carries a single tag. on_flat_polygon_indexed reads the polygon's screen
 * positions and depths from guest memory, fits a plane with plane_from_points and stores it as the
 * GlideState's depth_plane; on_flat_polygon_screen resets that plane to Unknown.
 */
#include "glide/depth.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "glide/batch.hpp"
#include "glide/glide.hpp"
#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "glide/subpixel.hpp"

namespace qv::depth {

namespace {

// Layout of one table entry: a 12-byte name at offset 0, the object address at offset 12, and −1
// at offset 24 marking the end. kMaxEntries caps the scan.
constexpr uint32_t kEntrySize = 28;
constexpr uint32_t kMaxEntries = 1024;

// The last address range found readable on this thread (start, end).
thread_local std::pair<uint32_t, uint64_t> t_readable{0, 0};

using mem::load;

// Done in 64 bits so that address + length cannot wrap. With base 0x400000 and span 0x1000,
// address 0x400FFC passes with length 4 and fails with length 5.
bool in_image(const runtime::Machine& machine, uint32_t address, uint64_t length) {
    return address >= machine.image.base &&
           uint64_t{address} + length <= uint64_t{machine.image.base} + machine.image.span;
}

// Inside the image, inside the cached range, or committed and accessible (which becomes the
// cached range).
bool readable(const runtime::Machine& machine, uint32_t address, uint64_t length) {
    // Checked in order: the image, then the cached range, and only then a memory query. A
    // successful query replaces the cache.
    if (in_image(machine, address, length)) return true;
    const uint64_t end = uint64_t{address} + length;
    if (address >= t_readable.first && end <= t_readable.second) return true;
    const auto region = mem::readable_region(address);
    // A region that ends before the requested end fails and leaves the cache as it was.
    if (!region || region->second < end) return false;
    t_readable = *region;
    return true;
}

std::string number(float v) {
    // Whole numbers keep a ".0", like the debug text of the rest of the log.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16f) return fmt::format("{:.1f}", v);
    return fmt::format("{}", v);
}

// The kind map for the Glide frame: the game's object table, located once per image.
void refresh_kind_map(runtime::Machine& machine, KindMap& map, uint64_t frame) {
    // The table is located again when the image base changes or when it was not found before.
    // entries counts the whole 28-byte entries up to the image end, capped at 1024; 4096 bytes
    // left gives 146.
    if (map.image_base != machine.image.base || map.table == 0) {
        map = KindMap{};
        map.image_base = machine.image.base;
        const auto table = mem::try_link_to_host(machine.image.link_map, subpixel::kObjectTableLink);
        if (table) {
            map.table = *table;
            const uint64_t end = uint64_t{machine.image.base} + machine.image.span;
            map.entries = static_cast<uint32_t>(std::min<uint64_t>((end - *table) / kEntrySize, kMaxEntries));
        }
    }
    // Rebuilt at most once per frame, but an empty map forces a rescan on every call within the
    // same frame.
    if (map.frame == frame && !map.kinds.empty()) return;
    std::vector<std::string> names;
    std::vector<ObjectEntry> entries;
    names.reserve(map.entries);
    for (uint32_t i = 0; i < map.entries; ++i) {
        const uint32_t at = map.table + kEntrySize * i;
        if (load<int32_t>(at + 24) == -1) break;
        // 13 zeroed bytes end a name that fills all 12 bytes.
        char name[13] = {};
        std::memcpy(name, mem::guest_ptr<const void>(at), 12);
        names.emplace_back(name);
    }
    // The names are complete before any entry is made, and ObjectEntry holds a string_view into
    // them, so they must outlive build_kind_map.
    for (uint32_t i = 0; i < names.size(); ++i)
        entries.push_back(ObjectEntry{names[i], load<uint32_t>(map.table + kEntrySize * i + 12)});
    build_kind_map(map, entries);
    map.frame = frame;
}

}  // namespace

std::string_view kind_name(uint8_t kind) {
    static constexpr std::string_view kNames[] = {"Scenery", "Car", "Wheel", "Shadow", "Smoke", "Marks"};
    // Indexed by the kind byte; 6 and above give "?".
    return kind < 6 ? kNames[kind] : std::string_view("?");
}

std::optional<ObjectKind> kind_for_type_name(std::string_view name) {
    struct Prefix {
        std::string_view text;
        ObjectKind kind;
    };
    static constexpr Prefix kPrefixes[] = {
        {"auto", ObjectKind::Car},       {"fauto", ObjectKind::Wheel},   {"rauto", ObjectKind::Wheel},
        {"MV_mauto", ObjectKind::Wheel}, {"ashadow", ObjectKind::Shadow}, {"asmoke", ObjectKind::Smoke},
        {"a2smoke", ObjectKind::Smoke},  {"aztri", ObjectKind::Marks},    {"az1tri", ObjectKind::Marks},
    };
    // Case-sensitive prefix match; the first listed prefix that matches wins.
    for (const auto& p : kPrefixes)
        if (name.starts_with(p.text)) return p.kind;
    return std::nullopt;
}

void begin_object(Tags& tags, ObjectKind kind) {
    tags.object_kind = static_cast<uint8_t>(kind);
    // Wraps from 7 to 0. A new object also restarts its part numbering.
    tags.object_counter = (tags.object_counter + 1) & 7;
    tags.part_counter = 0;
}

void begin_part(Tags& tags, bool view_drawn) {
    const bool car = tags.object_kind == uint8_t(ObjectKind::Car) || tags.object_kind == uint8_t(ObjectKind::Wheel);
    if (!car && view_drawn) {
        // For non-car objects once the view is drawn, the id runs 1..127 and goes from 127 back to
        // 1, so it is never 0 and never has the high bit set.
        tags.running_id = tags.running_id < 127 ? tags.running_id + 1 : 1;
        tags.part_id = tags.running_id;
        return;
    }
    tags.part_counter = (tags.part_counter + 1) & 15;
    // Car-style ids set the high bit. Object counter 2 with part counter 4 gives 0x80 | 0x20 | 4 =
    // 0xA4. The part counter wraps 15 → 0.
    tags.part_id = static_cast<uint8_t>(0x80 | tags.object_counter << 4 | tags.part_counter);
}

std::string describe(const Plane& plane) {
    if (!plane.valid) return "Unknown";
    return fmt::format("Plane {{ a: {}, b: {}, c: {}, bbox: [{}, {}, {}, {}] }}", number(plane.a),
                       number(plane.b), number(plane.c), number(plane.bbox[0]), number(plane.bbox[1]),
                       number(plane.bbox[2]), number(plane.bbox[3]));
}

Plane plane_from_points(std::span<const PlanePoint> points) {
    // Fewer than 3 or more than 32 points give Unknown.
    if (points.size() < 3 || points.size() > 32) return Plane::unknown();
    Plane p;
    p.valid = true;
    p.bbox = {points[0].x, points[0].y, points[0].x, points[0].y};
    for (const auto& q : points) {
        p.bbox[0] = std::min(p.bbox[0], q.x);
        p.bbox[1] = std::min(p.bbox[1], q.y);
        p.bbox[2] = std::max(p.bbox[2], q.x);
        p.bbox[3] = std::max(p.bbox[3], q.y);
    }
    // Point 0 is the origin. Of all pairs (j, k) after it, the one with the largest |D|, twice the
    // triangle area, is kept for the most stable solve.
    const double x0 = points[0].x, y0 = points[0].y, w0 = points[0].w;
    double best = -1, D = 0;
    size_t bj = 0, bk = 0;
    for (size_t j = 1; j < points.size(); ++j)
        for (size_t k = j + 1; k < points.size(); ++k) {
            const double d = (double(points[k].y) - y0) * (double(points[j].x) - x0) -
                             (double(points[k].x) - x0) * (double(points[j].y) - y0);
            if (std::fabs(d) > best) {
                best = std::fabs(d);
                D = d;
                bj = j;
                bk = k;
            }
        }
    // Below 0.5 the points are taken as collinear: a and b stay 0 and c is the mean w, so w 1, 2,
    // 6 gives 3.
    if (best < 0.5) {
        double sum = 0;
        for (const auto& q : points) sum += q.w;
        p.c = static_cast<float>(sum / double(points.size()));
        return p;
    }
    const double xj = points[bj].x, yj = points[bj].y, wj = points[bj].w;
    const double xk = points[bk].x, yk = points[bk].y, wk = points[bk].w;
    // Cramer's rule for a·(xj−x0) + b·(yj−y0) = wj−w0 and a·(xk−x0) + b·(yk−y0) = wk−w0, whose
    // determinant is D. c then makes the plane pass through point 0.
    const double a = ((wj - w0) * (yk - y0) - (wk - w0) * (yj - y0)) / D;
    const double b = ((wk - w0) * (xj - x0) - (xk - x0) * (wj - w0)) / D;
    p.a = static_cast<float>(a);
    p.b = static_cast<float>(b);
    p.c = static_cast<float>(w0 - x0 * a - y0 * b);
    return p;
}

void build_kind_map(KindMap& map, std::span<const ObjectEntry> entries) {
    map.kinds.clear();
    // A later matching entry overwrites an earlier one at the same address. Names with no kind are
    // skipped and erase nothing.
    for (const auto& e : entries)
        if (const auto kind = kind_for_type_name(e.type_name)) map.kinds[e.object] = *kind;
}

std::expected<void, std::string> install(runtime::Machine& machine) {
    // Hooks are installed in order, and the first failure is returned without installing the rest.
    if (auto r = hooks::install_hook(machine, "object kinds", kObjectKindsLink, on_object_kinds); !r) return r;
    if (auto r = hooks::install_hook(machine, "model part ids", kModelPartLink, on_model_part); !r) return r;
    if (auto r = hooks::install_hook(machine, "flat polygon depth (indexed)", kFlatIndexedLink,
                                     on_flat_polygon_indexed);
        !r)
        return r;
    return hooks::install_hook(machine, "flat polygon depth (screen)", kFlatScreenLink, on_flat_polygon_screen);
}

void on_object_kinds(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs& regs,
                     uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    // The cached readable range is dropped at each new object, so ranges are queried again.
    t_readable = {0, 0};
    if (!machine.glide) return;
    glide::GlideState& s = *machine.glide;
    refresh_kind_map(machine, s.kind_map, s.frame_counter);
    const auto it = s.kind_map.kinds.find(regs.esi);
    // Addresses missing from the map count as Scenery.
    const ObjectKind kind = it == s.kind_map.kinds.end() ? ObjectKind::Scenery : it->second;
    // Flushing before the tags change keeps the queued triangles under their old tag.
    glide::flush_batch(s);
    begin_object(s.tags, kind);
}

void on_model_part(hooks::HookAction& action, runtime::Machine& machine, hooks::HookRegs&,
                   uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    if (!machine.glide) return;
    glide::GlideState& s = *machine.glide;
    glide::flush_batch(s);
    // Flushing first keeps the queued triangles under the previous part id.
    begin_part(s.tags, s.view3d_drawn != 0);
}

namespace {

// The plane of the polygon at `polygon` (the game's indexed flat polygon), or Unknown.
Plane indexed_plane(runtime::Machine& machine, uint32_t polygon, const subpixel::SubpixelTable* table) {
    if (!readable(machine, polygon, 8)) return Plane::unknown();
    // An 8-byte header with the vertex count at +6, followed by one 16-bit index per vertex.
    const uint16_t count = load<uint16_t>(polygon + 6);
    if (count < 3 || count > 32 || !readable(machine, polygon + 8, 2u * count)) return Plane::unknown();
    const auto& map = machine.image.link_map;
    const auto records = mem::try_link_to_host(map, subpixel::kScreenRecordsLink);
    const auto transformed_z = mem::try_link_to_host(map, kTransformedZLink);
    const auto x_table_ptr = mem::try_link_to_host(map, subpixel::kXTablePtrLink);
    const auto x_offset = mem::try_link_to_host(map, subpixel::kXTableOffsetLink);
    const auto y_table = mem::try_link_to_host(map, subpixel::kYTableLink);
    const auto y_offset = mem::try_link_to_host(map, subpixel::kYTableOffsetLink);
    const auto scale = mem::try_link_to_host(map, subpixel::kDepthScaleLink);
    // Any link that cannot be resolved gives Unknown.
    if (!records || !transformed_z || !x_table_ptr || !x_offset || !y_table || !y_offset || !scale)
        return Plane::unknown();
    const uint32_t x_table = load<uint32_t>(*x_table_ptr);
    const int32_t xo = load<int32_t>(*x_offset), yo = load<int32_t>(*y_offset);
    const double depth_scale = load<double>(*scale);

    std::array<PlanePoint, 32> points;
    for (uint32_t v = 0; v < count; ++v) {
        const uint32_t k = load<uint16_t>(polygon + 8 + 2 * v);
        // Index k selects the 32-bit screen record at records + k and the 32-bit depth at
        // transformed_z + 2k.
        const uint32_t s_at = *records + k, z_at = *transformed_z + 2 * k;
        if (!in_image(machine, s_at, 4) || !in_image(machine, z_at, 4)) return Plane::unknown();
        const uint32_t s = load<uint32_t>(s_at);
        const int32_t z = load<int32_t>(z_at);
        // The record's high and low halves, sign-extended and shifted by the table offsets, index
        // 4-byte float x and y tables. The sums are done in 64 bits and rejected beyond 32 bits.
        const uint64_t xe = uint64_t(x_table) + 4 * uint64_t(int64_t(int16_t(s >> 16)) + xo);
        const uint64_t ye = uint64_t(*y_table) + 4 * uint64_t(int64_t(int16_t(s & 0xFFFF)) + yo);
        if (xe > 0xFFFFFFFFull || ye > 0xFFFFFFFFull || !in_image(machine, uint32_t(xe), 4) ||
            !in_image(machine, uint32_t(ye), 4))
            return Plane::unknown();
        const int64_t dz = int64_t(z) - 128;
        // z − 128 is the divisor below, so z = 128 gives Unknown.
        if (dz == 0) return Plane::unknown();
        float x = load<float>(uint32_t(xe)), y = load<float>(uint32_t(ye));
        double r = 1.0;
        if (table && table->entries > 0) {
            // A table hit replaces the position and scales the depth by its ratio.
            if (const auto* hit = table->find(x, y)) {
                x = hit->x;
                y = hit->y;
                r = hit->ratio;
            }
        }
        // Depth scale 256 with z 192 gives dz 64 and w 4, which is doubled by a ratio of 2.
        const double w = (depth_scale / double(dz)) * r;
        // Non-finite values or a negative w, including −0.0, make the whole polygon Unknown.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || std::signbit(w))
            return Plane::unknown();
        points[v] = PlanePoint{x, y, w};
    }
    return plane_from_points(std::span(points.data(), count));
}

}  // namespace

void on_flat_polygon_indexed(hooks::HookAction& action, runtime::Machine& machine,
                             hooks::HookRegs& regs, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    glide::GlideState* s = machine.glide.get();
    // The sub-pixel table is passed only when a GlideState exists.
    const Plane plane = indexed_plane(machine, regs.eax, s ? &s->subpixel : nullptr);
    if (!s) return;
    // Each indexed polygon replaces the plane left by the previous one.
    s->depth_plane = plane;
    if (s->trace_frame && log::enabled(log::Info))
        log::info("    flat polygon (indexed) eax {:#x} part {:#x}: {}", regs.eax, s->tags.part_id,
                  describe(plane));
}

void on_flat_polygon_screen(hooks::HookAction& action, runtime::Machine& machine,
                            hooks::HookRegs& regs, uint32_t context) noexcept {
    action = hooks::HookAction::Continue(context);
    if (!machine.glide) return;
    glide::GlideState& s = *machine.glide;
    // Screen-path polygons get Unknown, so a plane from an earlier indexed polygon does not carry
    // over to them.
    s.depth_plane = Plane::unknown();
    if (s.trace_frame && log::enabled(log::Info))
        log::info("    flat polygon (screen) eax {:#x} part {:#x}", regs.eax, s.tags.part_id);
}

}  // namespace qv::depth
