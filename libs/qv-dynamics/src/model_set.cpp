/*
 * Reads the game's object-type list and model table through the guest view to build a ModelSet, in
 * which each model number gets a kind from its type name, a radius, and up to kMaxSlots part slots
 * whose three detail levels are tied to the extracted part meshes. For races it also gathers the
 * statics' walkable triangles into a map of 1024-unit x-z cells and gives them to the visibility
 * state as its support grid. It boxes each part mesh that has vertices. All guest reads go through
 * ReadableRanges, so records that are not covered are left out rather than failing. Statistics,
 * and on request a model dump, go to the log at Info level.
 */
#include "model_set.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "debugfmt.hpp"

namespace qv::dynamics {
namespace {

// Type-list entries scanned at most; each holds a 12-byte name at 0, a pointer to the model number
// at 12 and an end marker at 24.
constexpr uint32_t kTypeEntries = 1024;
constexpr uint32_t kTypeEntrySize = 28;
// Once this many bytes of a model record are covered, every field read below is in range: the
// farthest is 24 + 52 * 2 + 4 * 12 + 4 = 180.
constexpr uint32_t kModelRecordSize = 200;
// The part reads reach byte 107: the four name bytes at 104.
constexpr uint32_t kPartRecordSize = 108;
constexpr float kFloatMax = 3.4028235e38f;

// Returns the kind of the first prefix in the table that matches, so "auto1" gives Car, "ashadowx"
// Shadow and "tree" Other.
InstanceKind kind_of_name(std::string_view name) {
    struct Row {
        std::string_view prefix;
        InstanceKind kind;
    };
    static constexpr Row rows[] = {{"auto", InstanceKind::Car},     {"ashadow", InstanceKind::Shadow},
                                   {"asmoke", InstanceKind::Smoke}, {"a2smoke", InstanceKind::Smoke},
                                   {"aztri", InstanceKind::Marks},  {"az1tri", InstanceKind::Marks}};
    for (const Row& r : rows) {
        if (name.starts_with(r.prefix)) return r.kind;
    }
    return InstanceKind::Other;
}

// Floor of v / 1024 as a cell number: clamped to the i32 range, NaN as 0.
int64_t cell_of(float v) {
    // Floor, so negative values go down: -1 gives floor(-0.00098) = -1, while 1023 gives 0.
    const double f = std::floor(static_cast<double>(v) / 1024.0);
    if (std::isnan(f)) return 0;
    // Clamping before the cast keeps the conversion in range; 3e12 / 1024 is about 2.9e9 and
    // clamps to 2147483647.
    return static_cast<int64_t>(std::clamp(f, -2147483648.0, 2147483647.0));
}

// The cells [first, first + min(last - first, 64)] of one axis, computed in 64 bits; none when
// the axis has no number.
std::optional<std::pair<int64_t, int64_t>> cell_range(float a, float b, float c) {
    // Starts inverted so that three NaNs leave lo above hi and yield no range.
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    for (float v : {a, b, c}) {
        if (std::isnan(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (lo > hi) return std::nullopt;
    const int64_t first = cell_of(lo);
    // Caps one axis at 65 cells: a triangle 200 * 1024 wide in x gives cells 0..64. int64 keeps
    // first + 64 from overflowing when first is clamped at 2147483647.
    const int64_t last = std::min(cell_of(hi), first + 64);
    return std::pair{first, last};
}

// Copies each well-formed UTF-8 sequence and replaces each byte that does not start one with
// U+FFFD.
std::string valid_utf8(std::string_view bytes) {
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        // Sequence length from the lead byte: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
        // continuation or other byte gives 0 and is rejected.
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        bool ok = n != 0 && i + n <= bytes.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<uint8_t>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok && n > 1) {
            // 0x7F >> n keeps the lead byte's payload bits: 5 for n = 2, 4 for n = 3, 3 for n = 4.
            uint32_t cp = b & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<uint8_t>(bytes[i + k]) & 0x3F);
            static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past 0x10FFFF and
            // surrogates.
            ok = cp >= least[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Advances a single byte, so a valid sequence that begins inside a bad one is still
            // kept.
            ++i;
        }
    }
    return out;
}

// The name field holds up to 12 bytes from offset 104, cut at a NUL or at the first unreadable
// byte; "bodyname_long1" becomes "bodyname_lon".
std::string part_name(guestview::ReadableRanges& ranges, uint32_t part) {
    std::string name;
    for (uint32_t i = 0; i < 12; ++i) {
        const auto b = ranges.read_u8(part + 104 + i);
        if (!b || *b == 0) break;
        name.push_back(static_cast<char>(*b));
    }
    return valid_utf8(name);
}

template <typename T, size_t N>
std::string list_text(const std::array<T, N>& v) {
    return debugfmt::form(v);
}

}  // namespace

// Indexes by the enum value, so the array must follow the enum's order; any value above 4 names
// "Other".
std::string_view kind_name(InstanceKind kind) {
    static constexpr std::string_view names[] = {"Car", "Shadow", "Marks", "Smoke", "Other"};
    return names[std::min<size_t>(static_cast<size_t>(kind), 4)];
}

// Whole values under 1e15 in magnitude print as integers ("250", "1000"); the bound keeps the
// int64 cast exact. Anything else goes to debugfmt::number.
std::string plain_number(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
    return debugfmt::number(v);
}

// Takes per-axis min and max over the vertices while skipping NaN; seen records whether an axis
// got any number at all.
std::optional<MeshBox> mesh_box(const scene::SceneMesh& mesh) {
    if (mesh.vertices.empty()) return std::nullopt;
    MeshBox box;
    box.min.fill(kFloatMax);
    box.max.fill(-kFloatMax);
    std::array<bool, 3> seen{};
    for (const auto& v : mesh.vertices) {
        for (int i = 0; i < 3; ++i) {
            const float c = v.position[i];
            if (std::isnan(c)) continue;
            seen[i] = true;
            box.min[i] = std::min(box.min[i], c);
            box.max[i] = std::max(box.max[i], c);
        }
    }
    // An axis that was only NaN would be left inverted at ±kFloatMax, so no box is given instead.
    if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
    return box;
}

GroundMap build_ground_map(const scene::NativeScene& scene, const std::vector<uint8_t>& routines) {
    GroundMap map;
    for (size_t si = 0; si < scene.statics.size(); ++si) {
        const auto& st = scene.statics[si];
        if (st.mesh >= scene.meshes.size()) continue;
        const auto& mesh = scene.meshes[st.mesh];
        for (const auto& range : mesh.ranges) {
            // A material outside either list is skipped, so a material past the routine list
            // counts as neither 3 nor 5.
            if (range.material >= scene.materials.size() || range.material >= routines.size()) continue;
            const uint8_t routine = routines[range.material];
            if (routine != 3 && routine != 5) continue;
            // Blended materials are excluded even when their routine is 3 or 5.
            if (std::holds_alternative<scene::Blend>(scene.materials[range.material].kind)) continue;
            // A malformed range is skipped whole, which keeps every index read below inside
            // mesh.indices.
            if (range.first > range.end || range.end > mesh.indices.size()) continue;
            // Steps by whole triangles; i + 3 <= end drops a trailing one or two indices.
            for (uint64_t i = range.first; i + 3 <= range.end; i += 3) {
                const uint32_t ia = mesh.indices[i], ib = mesh.indices[i + 1], ic = mesh.indices[i + 2];
                // A bad vertex index drops only that triangle.
                if (ia >= mesh.vertices.size() || ib >= mesh.vertices.size() || ic >= mesh.vertices.size()) continue;
                GroundTriangle tri;
                tri.static_index = static_cast<uint32_t>(si);
                const uint32_t idx[3] = {ia, ib, ic};
                for (int k = 0; k < 3; ++k) {
                    // Corners go to world space through the static's placement and are stored as
                    // float.
                    const auto p = scene::transform_point(st.placement, mesh.vertices[idx[k]].position);
                    tri.v[k] = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
                }
                // Twice the signed area in x-z. For (0,0,0), (100,0,0), (0,0,100) it is 0 * -100 +
                // -100 * -100 = 10000, so the triangle is kept; with all z equal it is 0. The
                // negated >= test also drops NaN.
                const double x0 = tri.v[0][0], z0 = tri.v[0][2], x1 = tri.v[1][0], z1 = tri.v[1][2], x2 = tri.v[2][0],
                             z2 = tri.v[2][2];
                // Tiny (or NaN) area in the x-z plane: a wall, not ground.
                if (!(std::fabs((x0 - x2) * (z1 - z2) + (z0 - z2) * (x2 - x1)) >= 0.001)) continue;
                const auto rx = cell_range(tri.v[0][0], tri.v[1][0], tri.v[2][0]);
                const auto rz = cell_range(tri.v[0][2], tri.v[1][2], tri.v[2][2]);
                // An axis with no number drops the triangle.
                if (!rx || !rz) continue;
                // The index is taken before the push, so the cells refer to this triangle's
                // position in triangles.
                const auto index = static_cast<uint32_t>(map.triangles.size());
                map.triangles.push_back(tri);
                // Every cell of the bounding rectangle gets the index, at most 65 x 65 cells per
                // triangle.
                for (int64_t cz = rz->first; cz <= rz->second; ++cz) {
                    for (int64_t cx = rx->first; cx <= rx->second; ++cx) {
                        // The int32 casts stay in range because cell_of clamps.
                        map.cells[{static_cast<int32_t>(cx), static_cast<int32_t>(cz)}].push_back(index);
                    }
                }
            }
        }
    }
    return map;
}

// Copies the cells unchanged and the triangles in the same order, so the cell indices stay valid
// for grid.triangles.
dynvis::SupportGrid support_grid(const GroundMap& map) {
    dynvis::SupportGrid grid;
    grid.cells.insert(map.cells.begin(), map.cells.end());
    grid.triangles.reserve(map.triangles.size());
    for (const auto& t : map.triangles) {
        dynvis::SupportTriangle s;
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < 3; ++i) s.corners[k][i] = t.v[k][i];
        }
        s.static_index = t.static_index;
        grid.triangles.push_back(s);
    }
    return grid;
}

ModelSet build_model_set(const guestview::GuestView& view, const scene::ExtractedScene& extracted,
                         const BuildOptions& options, sink::Sink& log) {
    guestview::ReadableRanges ranges(view);
    ModelSet set;

    // 1. Kinds from the object-type list; the first entry of a model number wins.
    std::map<uint32_t, InstanceKind> kinds;
    // With no type list, the only models come from the part meshes, all of kind Other.
    if (const auto list = view.link_to_host(kLinkTypeList)) {
        for (uint32_t i = 0; i < kTypeEntries; ++i) {
            const uint64_t at = *list + uint64_t{i} * kTypeEntrySize;
            // Stops before an entry would run past the 32-bit guest address space.
            if (at + kTypeEntrySize > 0x100000000ull) break;
            std::array<std::byte, kTypeEntrySize> entry;
            // The first unreadable entry ends the scan.
            if (!ranges.read(static_cast<uint32_t>(at), entry)) break;
            uint32_t end, pointer;
            std::memcpy(&end, entry.data() + 24, 4);
            // An end word of all ones marks the end of the list.
            if (end == 0xFFFFFFFFu) break;
            std::memcpy(&pointer, entry.data() + 12, 4);
            const auto number = ranges.read_u32(pointer);
            // An unreadable model-number pointer skips only this entry.
            if (!number) continue;
            // The 12 name bytes, cut at the first NUL.
            const std::string_view name(reinterpret_cast<const char*>(entry.data()), 12);
            // try_emplace keeps the first kind per number, so "ashadowx" after "auto1" leaves
            // model 1 a Car.
            kinds.try_emplace(*number, kind_of_name(name.substr(0, name.find('\0'))));
        }
    }
    // Models named only by part meshes are looked up too, as Other; one without a readable record
    // stays absent.
    for (const auto& p : extracted.part_meshes) kinds.try_emplace(p.model, InstanceKind::Other);

    // 2. Models.
    const auto table = guestview::link_u32(view, kLinkModelTable);
    // std::map visits the numbers in ascending order.
    for (const auto& [number, kind] : kinds) {
        if (!table) break;
        // The table holds one 4-byte record address per model number; a slot past 4 GiB is
        // skipped.
        const uint64_t slot_at = *table + uint64_t{number} * 4;
        if (slot_at + 4 > 0x100000000ull) continue;
        const auto address = ranges.read_u32(static_cast<uint32_t>(slot_at));
        // The model is kept only when its full 200-byte record is covered.
        if (!address || !ranges.covers(*address, kModelRecordSize)) continue;
        const uint32_t a = *address;
        ModelInfo info;
        info.kind = kind;
        info.radius = *ranges.read_i32(a);
        // The slot count at +20 is capped at kMaxSlots, so 20 gives 13.
        const uint32_t count = std::min(*ranges.read_u32(a + 20), kMaxSlots);
        info.slots.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            ModelSlot& slot = info.slots[i];
            // A level-0 offset of 0 is no part: the model record is never read as one.
            const uint32_t offset0 = *ranges.read_u32(a + 24 + 4 * i);
            // Part offsets are relative to the model record.
            const uint32_t part0 = a + offset0;
            if (offset0 != 0 && ranges.covers(part0, kPartRecordSize)) {
                for (int k = 0; k < 3; ++k) slot.centre[k] = *ranges.read_i16(part0 + 4 + 2 * k);
                std::array<uint8_t, 4> n;
                for (uint32_t k = 0; k < 4; ++k) n[k] = *ranges.read_u8(part0 + 104 + k);
                // Names that do not start with 'a' or 'A' and have exactly three bytes get 1000
                // for a third byte 'x' and 4000 for 'i': "w0x" gives 1000, "w0i" 4000, "w00x" and
                // "a0x" give 0.
                if (n[0] != 'a' && n[0] != 'A' && n[3] == 0) slot.farther = n[2] == 'x' ? 1000 : n[2] == 'i' ? 4000 : 0;
            }
            for (uint32_t l = 0; l < 3; ++l) {
                // Each level's offset table is 52 bytes (13 slots of 4) after the previous one.
                const uint32_t offset = *ranges.read_u32(a + 24 + 52 * l + 4 * i);
                if (offset == 0) continue;
                slot.part[l] = a + offset;
                // Reflect is bit 0x2000 of the word at part + 24, read only when 28 bytes are
                // covered.
                if (ranges.covers(slot.part[l], 28)) slot.reflect[l] = (*ranges.read_u32(slot.part[l] + 24) & 0x2000u) != 0;
            }
        }
        for (const auto& p : extracted.part_meshes) {
            // A later part-mesh record for the same slot and level overwrites the earlier one;
            // parts past count and levels from 3 up are ignored.
            if (p.model == number && p.part < count && p.level < 3) info.slots[p.part].levels[p.level] = p.mesh;
        }
        set.models.emplace(number, std::move(info));
    }

    // 3. Ground map, races only.
    if (options.race) {
        // The timing covers both the map and its conversion to the grid.
        const auto start = std::chrono::steady_clock::now();
        const GroundMap map = build_ground_map(extracted.scene, extracted.state.material_routines);
        // Only races set the grid, so a menu scene leaves objects.grid empty.
        set.objects.grid = support_grid(map);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (log.enabled(sink::Info)) {
            log.write(sink::Info, fmt::format("native dynamics: ground map of {} triangles in {:.1f} ms", map.triangles.size(), ms));
        }
    }

    // 4. Mesh boxes.
    for (const auto& p : extracted.part_meshes) {
        if (p.mesh >= extracted.scene.meshes.size()) continue;
        // Meshes without a box stay out of mesh_boxes, and the dump then prints no box line for
        // them.
        if (const auto box = mesh_box(extracted.scene.meshes[p.mesh])) set.mesh_boxes[p.mesh] = *box;
    }

    // 6. Statistics.
    if (log.enabled(sink::Info)) {
        std::array<uint64_t, 5> per_kind{};
        for (const auto& [n, m] : set.models) ++per_kind[static_cast<size_t>(m.kind)];
        std::vector<std::string> items;
        for (size_t k = 0; k < 5; ++k) {
            // Kinds with no models are left out, e.g. "1 Car, 1 Marks, 1 Smoke, 1 Other".
            if (per_kind[k]) items.push_back(fmt::format("{} {}", per_kind[k], kind_name(static_cast<InstanceKind>(k))));
        }
        log.write(sink::Info, fmt::format("native dynamics: {} scene-table models ({}), {} part meshes", set.models.size(),
                                          fmt::join(items, ", "), extracted.part_meshes.size()));
    }

    // 7. Dump.
    if (options.info != 0 && log.enabled(sink::Info)) {
        // The dump is built once, then logged line by line with the prefix.
        const std::string text = model_dump(set, view);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + at, end - at);
            if (line.ends_with('\r')) line.remove_suffix(1);
            log.write(sink::Info, fmt::format("native dynamics: {}", line));
            // Skips the newline; a final newline ends the loop without logging an empty line.
            at = end + 1;
        }
    }
    return set;
}

std::string model_dump(const ModelSet& set, const guestview::GuestView& view) {
    guestview::ReadableRanges ranges(view);
    std::vector<uint32_t> numbers;
    for (const auto& [n, m] : set.models) numbers.push_back(n);
    // models is unordered, so the numbers are sorted to give a stable dump.
    std::sort(numbers.begin(), numbers.end());
    std::string out;
    for (uint32_t n : numbers) {
        const ModelInfo& m = set.models.at(n);
        out += fmt::format("model {} {} radius {}: {} slots\n", n, kind_name(m.kind), plain_number(m.radius), m.slots.size());
        for (size_t i = 0; i < m.slots.size(); ++i) {
            const ModelSlot& s = m.slots[i];
            const auto level_text = [&](int l) {
                // "-" marks a level with no part record.
                if (s.part[l] == 0) return std::string(1, '-');
                return fmt::format("{}{}{}", part_name(ranges, s.part[l]), s.reflect[l] ? " (reflect)" : "",
                                   s.levels[l] ? fmt::format(" mesh {}", *s.levels[l]) : std::string());
            };
            const std::array<std::string, 3> levels{level_text(0), level_text(1), level_text(2)};
            out += fmt::format("  slot {}: centre {} farther {}: levels [{}]\n", i, list_text(s.centre),
                               plain_number(s.farther), fmt::join(levels, " | "));
            for (int l = 0; l < 3; ++l) {
                if (!s.levels[l]) continue;
                // Box lines appear only for levels that have both a mesh and a box.
                const auto box = set.mesh_boxes.find(*s.levels[l]);
                if (box == set.mesh_boxes.end()) continue;
                out += fmt::format("    mesh {} box {} .. {}\n", *s.levels[l], list_text(box->second.min),
                                   list_text(box->second.max));
            }
        }
    }
    return out;
}

}  // namespace qv::dynamics
