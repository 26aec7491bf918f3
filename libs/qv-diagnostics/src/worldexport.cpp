/*
 * Reads a game world out of guest memory and writes three dump files: a text report, an OBJ mesh
 * of every placed object part, and a top-view bitmap. build runs one Builder through header,
 * models, cells, objects, totals and ground_and_top in that order, and each later stage relies on
 * state an earlier one filled: model_levels from models, the track, named and grid cell sets from
 * cells, and the per-object ObjectOut records and triangles from objects. Part geometry is cached
 * per part data and vertex list, so a part shared by many objects is read only once. Every read
 * goes through one budgeted ReadableRanges; if the budget runs out, build inserts a line saying so
 * just below the header. run wraps build: it reads the world, creates the folder, writes the files
 * and logs the outcome.
 */
#include "worldexport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "placement.hpp"
#include "whole_file.hpp"

namespace qv::worldexport {
namespace {

using world::GameWorld;
using world::WorldModel;
using world::WorldObject;
using Point = topview::Point;

// Starting value for bounding boxes (min at +kBig, max at -kBig), so the first real coordinate
// replaces both through std::min and std::max.
constexpr double kBig = std::numeric_limits<double>::max();

// Strips ASCII white space from both ends and returns a view into the same storage; an all-space
// input gives an empty view.
std::string_view trim(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Accepts only decimal digits, after trimming and one optional leading '+'; an empty string, a
// lone "+", a '-' or any other character gives nullopt.
std::optional<uint64_t> parse_u64(std::string_view s) {
    s = trim(s);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Overflow guard checked before multiplying: for "18446744073709551615" the last step has
        // v = 1844674407370955161 and d = 5, with (max - 5) / 10 equal to v, so it passes; with d
        // = 6 the bound drops to ...160 and the string is rejected.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Formats any range fmt can join as bracketed, comma-separated text, e.g. {1, 2, 3} gives "[1, 2,
// 3]".
template <typename T>
std::string list(const T& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}
// Needs size() and operator[]; prints lowercase hex with no prefix, e.g. {255, 16} gives "[ff,
// 10]".
template <typename T>
std::string hex_list(const T& values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) s += fmt::format("{}{:x}", i ? ", " : "", values[i]);
    return s + "]";
}
// Writes "{k: v, ...}" in the map's own key order; with hex set, both keys and values are printed
// in lowercase hex.
template <typename Map>
std::string map_text(const Map& m, bool hex) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        s += hex ? fmt::format("{}{:x}: {:x}", first ? "" : ", ", k, v) : fmt::format("{}{}: {}", first ? "" : ", ", k, v);
        first = false;
    }
    return s + "}";
}

// A name as one word of an OBJ line: white space and control bytes become '_' (an OBJ reader
// would take "tree 1" for two names).
std::string obj_name(std::string_view name) {
    // Bytes at or below 0x20 cover space and every C0 control byte, and 0x7F is DEL; bytes from
    // 0x80 up are kept, and an empty name stays empty.
    std::string out(name);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) c = '_';
    }
    return out;
}

// Maps a coordinate to an 8192-unit grid index: v = 0 gives floor(1048576 / 8192) = 128, v = -1
// gives 127, and v = 8191 still gives 128.
int32_t grid_index(double v) {
    const double c = std::floor((v + 1048576.0) / 8192.0);
    if (std::isnan(c)) return 0;
    // NaN has already returned 0; clamping to the int32 range keeps the cast defined for
    // infinities and huge values.
    return static_cast<int32_t>(std::clamp(c, -2147483648.0, 2147483647.0));
}

// Summary of one part data address, filled once by Builder::part; orders_differ is true when the
// polygon set reports that its orders are not all equal.
struct PartInfo {
    uint64_t polygons = 0, vertices = 0;
    bool orders_differ = false;
};

// Running sums of parts, polygons and vertices for one detail level; text() prints them as
// "(parts, polygons, vertices)".
struct Triple {
    uint64_t parts = 0, polygons = 0, vertices = 0;
    std::string text() const { return fmt::format("({}, {}, {})", parts, polygons, vertices); }
};

// Per-object result, indexed like w.objects; known stays false when the object's model is unknown,
// and totals and the ground test skip such entries. min and max stay inverted when no vertex was
// placed.
struct ObjectOut {
    bool known = false;
    uint64_t polygons = 0;
    std::vector<std::string> parts;
    std::string part_name;
    Point min{kBig, kBig, kBig}, max{-kBig, -kBig, -kBig};
    std::vector<Point> vertices;
    // The object's placed vertices whose y lies within 50 units of its lowest y; the ground test
    // probes only these.
    std::vector<Point> lowest;
};

// Holds references to the world and the ranges, so it must not outlive them; txt and obj grow as
// each stage appends to them.
struct Builder {
    const GameWorld& w;
    guestview::ReadableRanges& r;
    std::string txt, obj;
    std::map<uint32_t, PartInfo> part_info;
    std::vector<std::array<Triple, 3>> model_levels;
    std::vector<ObjectOut> out;
    std::vector<topview::Triangle> triangles;
    std::map<std::string, std::pair<uint64_t, uint64_t>> classes;  // objects, polygons
    // track_cells are cells whose fifth count is non-zero, named_cells are the (row, column) pairs
    // decoded from those cells' lists, and grid_cells holds every cell in the world.
    std::set<std::pair<uint32_t, uint32_t>> track_cells, named_cells, grid_cells;
    // Memo for track_distance, keyed by (row, column).
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> distance_cache;

    void line(std::string_view s) {
        txt += s;
        txt += '\n';
    }

    // Translates a guest link address to a host address and reads one word there; an unmapped link
    // or a failed read both give 0, so the header prints 0 in those cases.
    uint32_t link_word(uint32_t link) {
        const auto host = r.view().link_to_host(link);
        if (!host) return 0;
        return r.read_u32(*host).value_or(0);
    }

    // A part's vertex list, polygon set and polygon records, read once per export however many
    // objects use the part (keyed by the part's data and its vertex list's address).
    struct Geometry {
        // nullopt when the read failed; the failure is cached and never retried.
        std::optional<std::vector<world::GameVertex>> vertices;
        std::optional<world::PolygonSet> set;
        // Filled lazily by polygons_of; each entry is nullopt where that polygon's read failed, so
        // positions still match the set.
        std::optional<std::vector<std::optional<world::GamePolygon>>> polygons;  // in the set's order
    };
    std::map<std::pair<uint32_t, uint32_t>, Geometry> geometry;

    Geometry& geometry_of(const world::PartData& data, uint32_t vertex_list) {
        // try_emplace inserts an empty Geometry only on the first call for this key, so the reads
        // below happen once. The returned reference stays valid because std::map never moves its
        // nodes.
        auto [it, fresh] = geometry.try_emplace({data.address, vertex_list});
        if (fresh) {
            it->second.set = world::read_polygon_set(r, data);
            it->second.vertices = world::read_vertices(r, vertex_list);
        }
        return it->second;
    }
    // Emplaces the vector even when the set is missing, which caches an empty list, and reads each
    // polygon in the set's order.
    const std::vector<std::optional<world::GamePolygon>>& polygons_of(Geometry& g) {
        if (!g.polygons) {
            g.polygons.emplace();
            if (g.set) {
                g.polygons->reserve(g.set->polygons.size());
                for (uint32_t address : g.set->polygons) g.polygons->push_back(world::read_polygon(r, address));
            }
        }
        return *g.polygons;
    }

    // Cached by part address alone, and the vertex list it reads uses the current_base in effect
    // at that first call. A w.parts entry wins over a fresh read, so an entry that holds nullopt
    // leaves all counts at zero.
    const PartInfo& part(uint32_t address) {
        if (auto it = part_info.find(address); it != part_info.end()) return it->second;
        PartInfo info;
        const auto pd = w.parts.find(address);
        std::optional<world::PartData> data = pd != w.parts.end() ? pd->second : world::read_part_data(r, address);
        if (data) {
            const auto& g = geometry_of(*data, current_base + data->vertex_offset);
            if (g.set) {
                info.polygons = g.set->polygons.size();
                info.orders_differ = !g.set->all_orders_equal;
            }
            if (g.vertices) info.vertices = g.vertices->size();
        }
        // emplace returns the stored element, and references into the map stay valid for the
        // callers that keep them.
        return part_info.emplace(address, info).first->second;
    }
    // The data base of the model whose parts are being read.
    uint32_t current_base = 0;

    // Chebyshev distance in cells from (row, col) to the nearest track cell, capped at 99; it is
    // also 99, and nothing is cached, when there are no track cells. Example: a track cell at
    // (3,5) and a query at (6,4) give max(3,1) = 3.
    uint32_t track_distance(uint32_t row, uint32_t col) {
        if (track_cells.empty()) return 99;
        auto [it, fresh] = distance_cache.try_emplace({row, col}, 99);
        if (!fresh) return it->second;
        uint32_t best = 99;
        for (const auto& [tr, tc] : track_cells) {
            // Each difference subtracts the smaller value from the larger, because the values are
            // unsigned and would wrap otherwise.
            const uint32_t d = std::max(tr > row ? tr - row : row - tr, tc > col ? tc - col : col - tc);
            best = std::min(best, d);
        }
        it->second = best;
        return best;
    }

    void header(const ExportInfo& info);
    void models();
    void cells();
    void objects();
    void totals();
    void ground_and_top(const ExportInfo& info, topview::TopView& top);
};

void Builder::header(const ExportInfo& info) {
    line(fmt::format("QV_DUMP_WORLD at race frame {} (game frame {})", info.race_frame, info.game_frame));
    const auto in_cells = std::ranges::count_if(w.objects, [](const WorldObject& o) { return o.source.from_cell; });
    line(fmt::format("models: table {:#x}, {} entries; grid rows {:#x}; {} cells; {} objects ({} in cells)",
                     link_word(world::kModelTablePointer), w.models.size(), link_word(world::kRowTablePointer), w.cells.size(),
                     w.objects.size(), in_cells));
    // Index i as "(first, second)"; indexes past the end of the table print "(0, 0)".
    const auto pair = [&](size_t i) {
        return i < w.sine_table.size() ? fmt::format("({}, {})", w.sine_table[i].first, w.sine_table[i].second) : std::string("(0, 0)");
    };
    line(fmt::format("sine table entry 0: {}, 256: {}, 512: {}, 1024: {}", pair(0), pair(256), pair(512), pair(1024)));
    std::array<int32_t, 3> eye{};
    // Three consecutive words from kEyeLink, printed as signed values.
    for (uint32_t i = 0; i < 3; ++i) eye[i] = static_cast<int32_t>(link_word(kEyeLink + 4 * i));
    line(fmt::format("camera struct {:#x}: angles {}, position {}; animation clock {}", link_word(world::kCameraPointer),
                     list(w.camera), list(eye), static_cast<int32_t>(w.clock)));
    uint32_t entries = 0, skipped = 0;
    // Scans at most 250 words and stops at the first zero word; a word with bit 30 (0x40000000)
    // set counts as skipped.
    for (uint32_t i = 0; i < 250; ++i) {
        const uint32_t v = link_word(kInstancedListLink + 4 * i);
        if (v == 0) break;
        ++entries;
        if (v & 0x40000000u) ++skipped;
    }
    line(fmt::format("instanced list 12f478: {} entries, {} skipped (bit 30)", entries, skipped));
}

void Builder::models() {
    txt += "\n== models (index addr radius anim parts | per level: parts present / polygons / vertices) ==\n";
    // Sized to every model so model_levels[i] lines up with w.models[i]; absent models keep zero
    // sums, which totals() relies on when it indexes by o.model.
    model_levels.resize(w.models.size());
    for (size_t mi = 0; mi < w.models.size(); ++mi) {
        const auto& m = w.models[mi];
        if (!m.present) continue;
        current_base = m.address;
        auto& levels = model_levels[mi];
        for (int l = 0; l < 3; ++l) {
            for (uint32_t j = 0; j < 13; ++j) {
                // A slot holds an offset from the model's address; zero marks an empty slot.
                if (m.slots[l][j] == 0) continue;
                const auto& info = part(m.address + m.slots[l][j]);
                ++levels[l].parts;
                levels[l].polygons += info.polygons;
                levels[l].vertices += info.vertices;
            }
        }
        std::vector<std::string> marks;
        // Marks cover at most 13 parts, the number of slots per level.
        for (uint32_t j = 0; j < std::min<uint32_t>(m.part_count, 13); ++j) marks.push_back(placement::level_marks(m, j));
        line(fmt::format("model {:3} {:#010x} r {:6} anim {:3} parts {:2} | L0 {:2}/{:5}/{:5} L1 {:2}/{:5}/{:5} L2 {:2}/{:5}/{:5} | "
                         "bias {} base {:#x} | {}",
                         m.index, m.address, m.r, m.anim, m.part_count, levels[0].parts, levels[0].polygons, levels[0].vertices,
                         levels[1].parts, levels[1].polygons, levels[1].vertices, levels[2].parts, levels[2].polygons,
                         levels[2].vertices, m.bias, m.material_block, fmt::join(marks, " ")));
    }
    // part_info holds one entry per distinct part address reached through any present model's
    // slots.
    const auto differ = std::ranges::count_if(part_info, [](const auto& e) { return e.second.orders_differ; });
    line(fmt::format("parts: {} distinct part data; {} with orders that differ in their polygon set", part_info.size(), differ));
    for (const auto& m : w.models) {
        if (!m.present) continue;
        // Extra checks: a part count above 13, and non-zero slots past the part count, which the
        // loops above still summed.
        if (m.part_count > 13) line(fmt::format("  model {} has {} parts (> 13 slots)", m.index, m.part_count));
        for (int l = 0; l < 3; ++l) {
            for (uint32_t j = m.part_count; j < 13; ++j) {
                if (m.slots[l][j] != 0) {
                    line(fmt::format("  model {} level {} slot {} beyond its part count holds {:#x}", m.index, l, j, m.slots[l][j]));
                }
            }
        }
    }
}

void Builder::cells() {
    std::array<uint64_t, 5> sums{};
    std::array<uint64_t, 5> nonzero{};
    for (const auto& c : w.cells) {
        // For each of the five counts, adds up the total and the number of cells where it is
        // non-zero.
        for (int k = 0; k < 5; ++k) {
            sums[k] += c.counts[k];
            nonzero[k] += c.counts[k] != 0;
        }
    }
    txt += fmt::format("\n== cells ==\nfield counts (sum / cells with non-zero): +0/+14h {}/{}, +4/+18h {}/{}, +8/+1Ch {}/{}, "
                       "+0Ch/+20h {}/{}, +10h/+24h {}/{}\n",
                       sums[0], nonzero[0], sums[1], nonzero[1], sums[2], nonzero[2], sums[3], nonzero[3], sums[4], nonzero[4]);
    int shown = 0;
    for (const auto& c : w.cells) {
        if (c.counts[2] == 0 && c.counts[3] == 0) continue;
        // Only cells with a non-zero third or fourth count are shown; the post-increment breaks on
        // the sixth such cell, so at most five are printed.
        if (shown++ == 5) break;
        line(fmt::format("  cell ({},{}) {:#x}: ptr {} count {}", c.row, c.column, c.address, hex_list(c.list_pointers), list(c.counts)));
        const std::pair<int, const char*> fields[] = {{2, "8"}, {3, "c"}};
        for (const auto& [k, label] : fields) {
            if (c.counts[k] == 0) continue;
            std::array<uint8_t, 64> bytes;
            // Dumps the first 64 bytes of that list and skips the dump silently when the read
            // fails.
            if (!r.read(c.list_pointers[k], std::as_writable_bytes(std::span(bytes)))) continue;
            line(fmt::format("    +{}: {:02x}", label, fmt::join(bytes, " ")));
        }
    }
    for (const auto& c : w.cells) {
        grid_cells.insert({c.row, c.column});
        if (c.counts[4] == 0) continue;
        track_cells.insert({c.row, c.column});
        // The cell stays a track cell even when its list is longer than 4095 entries; only the
        // entries of such a list are left unread.
        if (c.counts[4] > 4095) continue;
        for (uint32_t k = 0; k < c.counts[4]; ++k) {
            // Each entry carries a row in its high 16 bits and a column in its low 16 bits, so
            // 0x00030005 names cell (3,5); unreadable entries are skipped.
            if (const auto e = r.read_u32(c.list_pointers[4] + 4 * k)) named_cells.insert({*e >> 16, *e & 0xFFFF});
        }
    }
}

void Builder::objects() {
    txt += "\n== objects (source addr model flags pos angles anim | parts exported) ==\n";
    obj += "# Brakmoor world export (QV_DUMP_WORLD): game world units, vertices in world coordinates\n";
    // OBJ vertex indexes are 1-based and count across the whole file, so base is the global index
    // of the next part's first vertex; if the first part places 8 vertices its faces use 1 to 8,
    // and the next part starts at 9.
    uint64_t base = 1;
    out.resize(w.objects.size());
    for (size_t n = 0; n < w.objects.size(); ++n) {
        const auto& o = w.objects[n];
        const auto* m = placement::known_model(w, o);
        const std::string source = placement::source_text(o.source);
        // An object whose model is unknown gets only a text line: no OBJ object, no class count,
        // and its ObjectOut stays unknown.
        if (!m) {
            line(fmt::format("{} {:#x}: model {} unknown", source, o.address, o.model));
            continue;
        }
        auto& oo = out[n];
        oo.known = true;
        const std::string name = o.source.from_cell ? fmt::format("c{}_{}_{}_{}", o.source.cell.row, o.source.cell.column,
                                                                  o.source.cell.list, o.source.cell.index)
                                                    : fmt::format("s{}_{}", o.source.type.index, obj_name(o.name));
        // The object's index n leads the name, so two objects with the same source name still get
        // distinct OBJ objects.
        obj += fmt::format("o {}_{}_m{}\n", n, name, o.model);
        for (uint32_t j = 0; j < std::min<uint32_t>(m->part_count, 13); ++j) {
            int level = -1;
            // Uses the first level, counting from 0, whose slot for this part is non-zero; parts
            // with all three slots empty are skipped.
            for (int l = 0; l < 3 && level < 0; ++l) {
                if (m->slots[l][j] != 0) level = l;
            }
            if (level < 0) continue;
            const auto pd = w.parts.find(m->address + m->slots[level][j]);
            // Only part data already in w.parts is exported; a missing or empty entry is skipped
            // with no note in the part list.
            if (pd == w.parts.end() || !pd->second) continue;
            const auto& data = *pd->second;
            const auto place = placement::place_part(w, r, o, j);
            if (!place) {
                oo.parts.push_back(fmt::format("{}:noplace", j));
                continue;
            }
            auto& g = geometry_of(data, m->address + data.vertex_offset);
            // Parts whose vertices or polygon set could not be read are left out silently, and
            // base does not advance for them.
            if (!g.vertices || !g.set) continue;
            const auto& verts = g.vertices;
            obj += fmt::format("g part{}_{}_L{}\n", j, name, level);
            std::vector<Point> placed;
            placed.reserve(verts->size());
            for (const auto& v : *verts) {
                // place_part gives the transform into world coordinates; each placed point also
                // widens the object's bounding box below.
                const auto p = place->apply(v.x, v.y, v.z);
                obj += fmt::format("v {:.3f} {:.3f} {:.3f}\n", p[0], p[1], p[2]);
                for (int i = 0; i < 3; ++i) {
                    oo.min[i] = std::min(oo.min[i], p[i]);
                    oo.max[i] = std::max(oo.max[i], p[i]);
                }
                placed.push_back(p);
            }
            for (const auto& poly : polygons_of(g)) {
                if (!poly) continue;
                // A face needs three corners; every corner a vertex of the part.
                const bool valid = poly->vertex_offsets.size() >= 3 && std::ranges::all_of(poly->vertex_offsets, [&](uint16_t off) {
                    // A corner offset must be a multiple of 6, and offset / 6 must be an index
                    // into this part's vertices, e.g. offset 18 is vertex 3 and becomes OBJ index
                    // base + 3.
                    return off % 6 == 0 && off / 6u < placed.size();
                });
                if (!valid) continue;
                std::string face = "f";
                for (uint16_t off : poly->vertex_offsets) face += fmt::format(" {}", base + off / 6u);
                obj += face;
                obj += '\n';
                ++oo.polygons;
                const auto& vo = poly->vertex_offsets;
                // Fan triangulation: corners a,b,c,d give (a,b,c) and (a,c,d). Each triangle is
                // tagged with object n, so the ground test can skip the object's own surfaces.
                for (size_t i = 2; i < vo.size(); ++i) {
                    triangles.push_back({{placed[vo[0] / 6u], placed[vo[i - 1] / 6u], placed[vo[i] / 6u]}, static_cast<uint32_t>(n)});
                }
            }
            // base advances only after the faces are written, since they refer to this part's
            // vertices through the old base.
            base += placed.size();
            oo.vertices.insert(oo.vertices.end(), placed.begin(), placed.end());
            oo.parts.push_back(fmt::format("{}:{}L{}", j, data.name, level));
            if (oo.part_name.empty()) oo.part_name = data.name;
        }
        auto& cls = classes[placement::name_class(o)];
        ++cls.first;
        cls.second += oo.polygons;
        // Runs after all parts are placed, so min[1] is the lowest y of the whole object rather
        // than of one part.
        for (const auto& v : oo.vertices) {
            if (v[1] <= oo.min[1] + 50) oo.lowest.push_back(v);
        }
        line(fmt::format("{} {} {:#x} m{} {:#x} {} {} {} | {} polys | {}", source, o.name, o.address, o.model, o.flags,
                         list(o.position), list(o.angles), static_cast<int32_t>(o.word8), oo.polygons, fmt::join(oo.parts, " ")));
    }
}

void Builder::totals() {
    txt += "\n== totals by kind (objects, exported polygons) ==\n";
    // Classes are printed in the map's name order, with the objects and exported polygons of each.
    for (const auto& [cls, counts] : classes) line(fmt::format("{:12} {:6} objects {:8} polygons", cls, counts.first, counts.second));
    std::map<uint32_t, uint64_t> flags;
    for (const auto& o : w.objects) ++flags[o.flags];
    line(fmt::format("object flags (+4) seen: {}", map_text(flags, true)));

    std::array<Triple, 3> levels{};
    std::map<uint32_t, uint64_t> parts_per_model;
    uint64_t turned = 0;
    std::set<uint32_t> models;
    for (size_t n = 0; n < w.objects.size(); ++n) {
        const auto& o = w.objects[n];
        // Only objects listed in cells whose model is known count here; each adds its model's
        // level sums again, so a model used by k objects counts k times.
        if (!o.source.from_cell || !out[n].known) continue;
        for (int l = 0; l < 3; ++l) {
            levels[l].parts += model_levels[o.model][l].parts;
            levels[l].polygons += model_levels[o.model][l].polygons;
            levels[l].vertices += model_levels[o.model][l].vertices;
        }
        ++parts_per_model[w.models[o.model].part_count];
        // Counted when the low 11 bits of angle 0 or angle 2 are non-zero.
        if ((o.angles[0] & 0x7FF) || (o.angles[2] & 0x7FF)) ++turned;
        models.insert(o.model);
    }
    line(fmt::format("world objects, per level (parts / polygons / vertices): L0 {} L1 {} L2 {}", levels[0].text(), levels[1].text(),
                     levels[2].text()));
    uint64_t parts = 0, placed = 0, shared = 0;
    for (uint32_t mi : models) {
        const auto& m = w.models[mi];
        for (uint32_t j = 0; j < std::min<uint32_t>(m.part_count, 13); ++j) {
            ++parts;
            // Reads a word at offset 12 of the level-0 part data as an offset from the model's
            // address. A part counts as placed when any of the six words after that block's first
            // word is non-zero; a failed read of the offset leaves it uncounted.
            if (const auto off = r.read_u32(m.address + m.slots[0][j] + 12u)) {
                const uint32_t block = m.address + *off;
                bool nonzero = false;
                for (uint32_t k = 0; k < 6; ++k) nonzero |= r.read_u32(block + 4 + 4 * k).value_or(0) != 0;
                placed += nonzero;
            }
            const uint32_t s0 = m.slots[0][j];
            // Shared means a non-empty level-0 slot that points to the same data as level 1 or
            // level 2.
            shared += s0 != 0 && (s0 == m.slots[1][j] || s0 == m.slots[2][j]);
        }
    }
    line(fmt::format("world objects: parts per model {}; objects with angle 0 or 2 (not the heading) non-zero: {}; distinct world "
                     "models {}: {} parts, {} with a non-zero part placement (angles / position), {} with the same part data at two "
                     "levels",
                     map_text(parts_per_model, false), turned, models.size(), parts, placed, shared));
    // How many list-named cells are real grid cells; with_objects widens to 64 bits so the sum of
    // the first two counts cannot wrap.
    const auto named_existing = std::ranges::count_if(named_cells, [&](const auto& c) { return grid_cells.contains(c); });
    const auto with_objects =
        std::ranges::count_if(w.cells, [](const world::WorldCell& c) { return uint64_t{c.counts[0]} + c.counts[1] != 0; });
    line(fmt::format("track cells (with a visibility list): {}; distinct cells named in the lists: {} ({} of them exist); cells in "
                     "the grid: {} ({} with objects)",
                     track_cells.size(), named_cells.size(), named_existing, w.cells.size(), with_objects));
    std::map<int64_t, uint64_t> against;
    for (size_t n = 0; n < w.objects.size(); ++n) {
        const auto& o = w.objects[n];
        if (!o.source.from_cell || !out[n].known) continue;
        // The cell implied by the object's own x and z through grid_index, with x giving the
        // column and z the row. Example: origin (0, 0) maps to (128, 128); listed in row 128,
        // column 127, it lands in distance 1.
        const int64_t col = grid_index(o.position[0]), row = grid_index(o.position[2]);
        // The differences are signed 64-bit, so std::abs is exact for any pair of 32-bit indexes.
        ++against[std::max(std::abs(col - o.source.cell.column), std::abs(row - o.source.cell.row))];
    }
    line(fmt::format("object origin (x, z) against its cell (row = z cell, column = x cell): Chebyshev distance -> objects: {}",
                     map_text(against, false)));
    struct Near {
        uint64_t objects = 0, polygons = 0, named_objects = 0, named_polygons = 0;
    };
    std::map<uint32_t, Near> near;
    for (size_t n = 0; n < w.objects.size(); ++n) {
        const auto& o = w.objects[n];
        if (!o.source.from_cell || !out[n].known) continue;
        // Groups objects by how far their listing cell lies from the nearest track cell, with a
        // separate count for those in list-named cells.
        auto& e = near[track_distance(o.source.cell.row, o.source.cell.column)];
        ++e.objects;
        e.polygons += out[n].polygons;
        if (named_cells.contains({o.source.cell.row, o.source.cell.column})) {
            ++e.named_objects;
            e.named_polygons += out[n].polygons;
        }
    }
    line("world objects by Chebyshev distance (cells) of their cell from the nearest track cell: objects / polygons (of which in "
         "cells named by some list: objects / polygons)");
    for (const auto& [d, e] : near) {
        line(fmt::format("  {:2}: {:5} / {:7}   ({:5} / {:7})", d, e.objects, e.polygons, e.named_objects, e.named_polygons));
    }
    // Bounds of the cells present; with no cells the row loop is skipped, so only the legend
    // prints.
    uint32_t r0 = 255, r1 = 0, c0 = 255, c1 = 0;
    std::map<std::pair<uint32_t, uint32_t>, const world::WorldCell*> by_place;
    for (const auto& c : w.cells) {
        r0 = std::min<uint32_t>(r0, c.row);
        r1 = std::max<uint32_t>(r1, c.row);
        c0 = std::min<uint32_t>(c0, c.column);
        c1 = std::max<uint32_t>(c1, c.column);
        by_place[{c.row, c.column}] = &c;
    }
    line(fmt::format("grid map rows {}..{} (down), columns {}..{} (right): T track cell, L cell named by a list, o cell with objects "
                     "named by no list, . empty cell named by no list, ' ' no cell",
                     r0, r1, c0, c1));
    for (uint32_t row = r0; row <= r1 && !w.cells.empty(); ++row) {
        std::string s;
        for (uint32_t col = c0; col <= c1; ++col) {
            const auto it = by_place.find({row, col});
            if (it == by_place.end()) {
                s += ' ';
            } else if (it->second->counts[4] != 0) {
                s += 'T';
            } else if (named_cells.contains({row, col})) {
                s += 'L';
            } else {
                s += uint64_t{it->second->counts[0]} + it->second->counts[1] != 0 ? 'o' : '.';
            }
        }
        line(fmt::format("  {:3} {}", row, s));
    }
}

void Builder::ground_and_top(const ExportInfo& info, topview::TopView& top) {
    // Triangles by 8192-unit cell.
    std::map<std::pair<int32_t, int32_t>, std::vector<uint32_t>> by_cell;
    // Registers each triangle in every grid cell its x-z bounding box touches, at most 65 cells
    // per axis, so a point lookup needs only the point's own cell.
    for (uint32_t t = 0; t < triangles.size(); ++t) {
        const auto& p = triangles[t].p;
        const int32_t x0 = grid_index(std::min({p[0][0], p[1][0], p[2][0]})), x1 = grid_index(std::max({p[0][0], p[1][0], p[2][0]}));
        const int32_t z0 = grid_index(std::min({p[0][2], p[1][2], p[2][2]})), z1 = grid_index(std::max({p[0][2], p[1][2], p[2][2]}));
        for (int64_t z = z0; z <= std::min<int64_t>(z1, int64_t{z0} + 64); ++z) {
            for (int64_t x = x0; x <= std::min<int64_t>(x1, int64_t{x0} + 64); ++x) by_cell[{int32_t(x), int32_t(z)}].push_back(t);
        }
    }
    struct Row {
        uint64_t objects = 0, grounded = 0, some = 0, floating = 0, nothing_below = 0, void_ = 0;
        std::string text() const {
            return fmt::format("{:5} / {:5} / {:5} / {:5} / {:5} / {:5}", objects, grounded, some, floating, nothing_below, void_);
        }
    };
    std::map<uint32_t, Row> by_distance;
    std::map<std::string, Row> by_class;
    std::vector<size_t> floating;
    uint64_t void_objects = 0, void_polygons = 0;
    for (size_t n = 0; n < w.objects.size(); ++n) {
        const auto& o = w.objects[n];
        const auto& oo = out[n];
        // Probes only objects listed in cells that are known, exported at least one polygon and
        // have lowest vertices.
        if (!o.source.from_cell || !oo.known || oo.polygons == 0 || oo.lowest.empty()) continue;
        uint64_t grounded = 0, with_below = 0, with_surface = 0;
        for (const auto& v : oo.lowest) {
            bool surface = false, ground = false, below = false;
            const auto it = by_cell.find({grid_index(v[0]), grid_index(v[2])});
            if (it != by_cell.end()) {
                for (uint32_t t : it->second) {
                    if (triangles[t].object == n) continue;
                    const auto& p = triangles[t].p;
                    // Barycentric test in the x-z plane. Triangle (0,0),(10,0),(0,10) with heights
                    // 0, 10, 20 and point (2,3): det = 100, w1 = 0.2, w2 = 0.3, w0 = 0.5, so h =
                    // 0.2*10 + 0.3*20 = 8.
                    const double det = (p[1][0] - p[0][0]) * (p[2][2] - p[0][2]) - (p[2][0] - p[0][0]) * (p[1][2] - p[0][2]);
                    // Triangles that are edge-on in x-z have no unique height, so they are
                    // skipped.
                    if (std::abs(det) < 1e-9) continue;
                    const double w1 = ((v[0] - p[0][0]) * (p[2][2] - p[0][2]) - (p[2][0] - p[0][0]) * (v[2] - p[0][2])) / det;
                    const double w2 = ((p[1][0] - p[0][0]) * (v[2] - p[0][2]) - (v[0] - p[0][0]) * (p[1][2] - p[0][2])) / det;
                    const double w0 = 1 - w1 - w2;
                    // The -1e-6 tolerance keeps points on an edge or corner inside the triangle.
                    if (w0 < -1e-6 || w1 < -1e-6 || w2 < -1e-6) continue;
                    const double h = w0 * p[0][1] + w1 * p[1][1] + w2 * p[2][1];
                    surface = true;
                    // Grounded means the surface lies within 1000 units of the vertex either way;
                    // below means the surface is at most 50 units above the vertex.
                    ground |= std::abs(h - v[1]) <= 1000;
                    below |= h <= v[1] + 50;
                }
            }
            grounded += ground;
            with_below += below;
            with_surface += surface;
        }
        std::string cls;
        // The name class collapses each run of digits in the first exported part's name to one
        // '#', so "tree12b3" becomes "tree#b#".
        for (char c : oo.part_name) {
            const bool digit = c >= '0' && c <= '9';
            if (digit && !cls.empty() && cls.back() == '#') continue;
            cls.push_back(digit ? '#' : c);
        }
        // Each object counts once in its track-distance row and once in its name-class row; all,
        // some or none of its lowest vertices being grounded picks the column.
        for (Row* row : {&by_distance[track_distance(o.source.cell.row, o.source.cell.column)], &by_class[cls]}) {
            ++row->objects;
            row->grounded += grounded == oo.lowest.size();
            row->some += grounded > 0 && grounded < oo.lowest.size();
            row->floating += grounded == 0;
            row->nothing_below += with_below == 0;
            row->void_ += with_surface == 0;
        }
        if (grounded == 0) floating.push_back(n);
        if (with_surface == 0) {
            ++void_objects;
            void_polygons += oo.polygons;
        }
    }
    line(fmt::format("objects with no surface of another object above or below any of their lowest vertices at all (standing over the "
                     "void): {} with {} polygons",
                     void_objects, void_polygons));
    line("ground test (y up): at each object's lowest vertices, is there a surface of another object within 1000 units above or "
         "below? objects / all lowest vertices grounded / some / none (floating) / no surface at or below any of them / no surface "
         "above or below any of them (void)");
    for (const auto& [d, row] : by_distance) line(fmt::format("  distance {:2}: {}", d, row.text()));
    line("  by name class (objects / grounded / some / floating / nothing below / void):");
    std::vector<std::pair<std::string, Row>> classes_sorted(by_class.begin(), by_class.end());
    // Classes with the most objects come first; the stable sort keeps ties in name order.
    std::stable_sort(classes_sorted.begin(), classes_sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.objects > b.second.objects; });
    for (const auto& [cls, row] : classes_sorted) line(fmt::format("    {:12} {}", cls, row.text()));
    line("  floating objects (no surface of another object within 1000 units of any lowest vertex), tallest first:");
    // Sorted by height (max y minus min y), tallest first; every floating object becomes a
    // footprint in the top view, but only the first 60 get a text line.
    std::stable_sort(floating.begin(), floating.end(),
                     [&](size_t a, size_t b) { return out[a].max[1] - out[a].min[1] > out[b].max[1] - out[b].min[1]; });
    std::vector<topview::Box> footprints;
    for (size_t k = 0; k < floating.size(); ++k) {
        const auto& oo = out[floating[k]];
        footprints.push_back({oo.min, oo.max});
        if (k >= 60) continue;
        const auto& o = w.objects[floating[k]];
        line(fmt::format("    d {} {} {} m{} {} polys, height {:.0f}, bbox ({:.0f},{:.0f},{:.0f})..({:.0f},{:.0f},{:.0f})",
                         track_distance(o.source.cell.row, o.source.cell.column), placement::source_text(o.source), oo.part_name,
                         o.model, oo.polygons, oo.max[1] - oo.min[1], oo.min[0], oo.min[1], oo.min[2], oo.max[0], oo.max[1],
                         oo.max[2]));
    }
    std::vector<topview::Cell> grid;
    // Each cell goes to the drawing with a flag that is true for track cells.
    for (const auto& c : w.cells) grid.push_back({c.row, c.column, c.counts[4] != 0});
    top = topview::draw(triangles, grid, footprints);
    // The report names world_top.bmp in the export folder; run writes the bitmap itself.
    txt += topview::report_lines(top, (info.folder / "world_top.bmp").string());
}

}  // namespace

// Splits "FOLDER[,FRAME[,FRAMES]]" into at most three fields, and text after a third comma is
// dropped. "out,2000,3" gives folder "out", trigger 2000 and frames 3; "out,,0" gives trigger
// 1700, and frames rises from 0 to 1. Fields not given keep DumpSwitch's defaults.
std::optional<DumpSwitch> parse_switch(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = *value;
    while (fields.size() < 3) {
        const auto comma = rest.find(',');
        fields.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    DumpSwitch s;
    s.folder = std::string(trim(fields[0]));
    if (fields.size() > 1) s.trigger = parse_u64(fields[1]).value_or(1700);
    if (fields.size() > 2) s.frames = std::max<uint64_t>(parse_u64(fields[2]).value_or(1), 1);
    return s;
}

// Decrements and stops at zero. It returns Final when the old value was 0 or 1, so it repeats
// Final once at zero, and Intermediate when the new value is a multiple of 200: 401 becomes 400
// and gives Intermediate, 2 becomes 1 and gives None, then 1 becomes 0 and gives Final.
VerifyStep count_down(uint64_t& countdown) {
    const uint64_t old = countdown;
    countdown = old == 0 ? 0 : old - 1;
    if (old < 2) return VerifyStep::Final;
    return countdown % 200 == 0 ? VerifyStep::Intermediate : VerifyStep::None;
}

std::optional<std::string> unexported_line(bool exported, uint64_t game_frame, uint64_t trigger) {
    if (exported) return std::nullopt;
    // Two reasons for an empty export: the run ended before the trigger frame, or it passed that
    // frame without showing a race.
    if (game_frame < trigger)
        return fmt::format("world dump: nothing exported: the run ended at game frame {}, before frame {}, where "
                           "QV_DUMP_WORLD exports (FOLDER,FRAME sets another frame)",
                           game_frame, trigger);
    return fmt::format("world dump: nothing exported: the run ended at game frame {} with no race shown from frame {}, "
                       "where QV_DUMP_WORLD exports (the export waits for a race's camera)",
                       game_frame, trigger);
}

ExportFiles build(const GameWorld& world, guestview::ReadableRanges& ranges, const ExportInfo& info) {
    Builder b{world, ranges};
    b.header(info);
    // Marks where the header ends, so the read-limit line can go right below it after all stages
    // have run.
    const size_t after_header = b.txt.size();
    b.models();
    b.cells();
    b.objects();
    b.totals();
    ExportFiles files;
    // Runs last, because it uses the triangles, per-object results and track distances the earlier
    // stages filled; it fills files.top.
    b.ground_and_top(info, files.top);
    if (ranges.exhausted()) {
        // Everything read after the limit was reached is missing from the files: said at the top.
        files.limit = ranges.error();
        b.txt.insert(after_header, fmt::format("{}\n", limit_line(files.limit)));
    }
    files.txt = std::move(b.txt);
    files.obj = std::move(b.obj);
    return files;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
    // Hands the string's bytes to the platform writer as an unsigned byte span.
    return platform::write_whole_file(path, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

std::string limit_line(std::string_view limit) {
    return fmt::format("read limit reached: {}; what was read after it is missing from the export", limit);
}

std::expected<GameWorld, std::string> run(const guestview::GuestView& view, const ExportInfo& info, sink::Sink& log,
                                          guestview::ReadBudget budget) {
    // Timing starts before the world read, so the reported time covers reading, building and the
    // bitmap write.
    const auto start = std::chrono::steady_clock::now();
    guestview::ReadableRanges ranges(view, budget);
    auto world = world::read_world(ranges, true);
    if (!world) return std::unexpected(world.error());
    std::error_code ec;
    std::filesystem::create_directories(info.folder, ec);
    // A folder that cannot be created ends the run before anything is built or written.
    if (ec) return std::unexpected(ec.message());
    auto files = build(*world, ranges, info);
    if (files.top.drawn) {
        // The text files go on without the bitmap; its failure is said as theirs is.
        const auto& bmp = files.top.bmp;
        const auto top = write_file(info.folder / "world_top.bmp",
                                    std::string_view(reinterpret_cast<const char*>(bmp.data()), bmp.size()));
        if (!top && log.enabled(sink::Warn)) log.write(sink::Warn, fmt::format("world dump: {}", top.error()));
    }
    files.txt += fmt::format("\ndump took {:.1f} s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // world.txt is written before world.obj; if it fails, the OBJ is not written and the error is
    // returned.
    if (auto r = write_file(info.folder / "world.txt", files.txt); !r) return std::unexpected(r.error());
    if (auto r = write_file(info.folder / "world.obj", files.obj); !r) return std::unexpected(r.error());
    // The read limit is also logged as a warning, since the files are incomplete.
    if (!files.limit.empty() && log.enabled(sink::Warn)) log.write(sink::Warn, fmt::format("world dump: {}", limit_line(files.limit)));
    if (log.enabled(sink::Info)) {
        log.write(sink::Info, fmt::format("world dump: {} objects, {} cells -> {}", world->objects.size(), world->cells.size(),
                                          info.folder.string()));
    }
    // The world read is returned to the caller once both text files are written.
    return world;
}

}  // namespace qv::worldexport
