/*
 * Compares what the running game computes for each drawn part, polygon and triangle against an
 * extracted scene, counts matches and mismatches, and writes reports of the totals. check_frame
 * runs once per game frame inside the switch's frame window: it rebuilds the scene whenever the
 * world ids change, checks the sky texture every 50 race frames, and reports every 250 race frames
 * and when the window ends. Between frames the hooks run in pairs: check_after_transform leaves a
 * LastPart that only check_after_part uses, and check_observer leaves a Current that only
 * check_triangle uses. All of them share one ExtractCheck, whose counters set_scene clears on each
 * rebuild except the switch, the build count and the race frame count.
 */
#include "extractcheck.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "debugfmt.hpp"
#include "transforms.hpp"
#include "whole_file.hpp"

namespace qv::extractcheck {
namespace {

using guestview::ReadableRanges;

// Adds a signed offset to a guest address in 64-bit arithmetic and keeps the low 32 bits, so a
// negative offset or a sum past 2^32 wraps.
uint32_t add(uint32_t a, int64_t b) { return static_cast<uint32_t>(static_cast<int64_t>(a) + b); }

// Translates a link address to a host address and reads four bytes there; it gives none when
// either step fails, so each caller can count bad game data instead of reading garbage.
std::optional<uint32_t> link_u32(Context& c, uint32_t link_address) {
    auto h = c.ranges.view().link_to_host(link_address);
    return h ? c.ranges.read_u32(*h) : std::nullopt;
}
std::optional<int32_t> link_i32(Context& c, uint32_t link_address) {
    auto v = link_u32(c, link_address);
    return v ? std::optional(static_cast<int32_t>(*v)) : std::nullopt;
}
std::optional<uint32_t> link_host(Context& c, uint32_t link_address) { return c.ranges.view().link_to_host(link_address); }

// Keeps only the first kMaxTexts mismatch texts, so the report lists the earliest cases and later
// ones are dropped without notice.
void note(ExtractCheck& k, std::string text) {
    if (k.texts.size() < kMaxTexts) k.texts.push_back(std::move(text));
}

std::string join(const std::vector<std::string>& texts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += sep;
        out += texts[i];
    }
    return out;
}

// Returns an error word ("empty", "digit", "overflow") or none on success, so callers test with
// `!`. A leading '+' is allowed, but a sign alone leaves the input empty. `out` is written only on
// success.
std::optional<std::string> parse_u64(std::string_view s, uint64_t& out) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return "empty";
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return "digit";
        const uint64_t d = static_cast<uint64_t>(ch - '0');
        // Rejects the digit before v * 10 + d could exceed UINT64_MAX, e.g. v =
        // 1844674407370955161 with d = 6.
        if (v > (UINT64_MAX - d) / 10) return "overflow";
        v = v * 10 + d;
    }
    out = v;
    return std::nullopt;
}

// The object being drawn, as the scene knows it.
struct Found {
    uint32_t mesh = 0;
    // Chosen by slot: the static path takes the first part with a matching slot and the record
    // path the last, with 0 when none matches.
    uint32_t part = 0;  // index into the mesh source's parts
    scene::ExtractKind kind = scene::ExtractKind::World;
    // Set only for objects found through the static table; the report counts how many distinct
    // statics were compared.
    std::optional<uint32_t> static_index;
    transforms::Affine transform{};
    // -1 means no phase, and check_triangle then takes the animation frame from the game clock.
    int32_t phase = -1;
};

// Foreign: the object or its record is unknown to the scene. OtherLevel: a known static whose mesh
// source has no part with the game's slot.
enum class Lookup { Found, Foreign, OtherLevel };

// Reads the current part index and gets the slot id from the 16-bit value at the start of that
// index's 4-byte entry in the part table. Indexes at or above kMaxPartIndex are refused before any
// address is formed.
std::optional<uint32_t> part_id(Context& c) {
    auto index = link_u32(c, link::kPartIndex);
    auto table = link_host(c, link::kPartTable);
    if (!index || !table || *index >= kMaxPartIndex) return std::nullopt;
    auto id = c.ranges.read_u16(add(*table, int64_t{*index} * 4));
    return id ? std::optional<uint32_t>(*id) : std::nullopt;
}

// Identifies the object the game is drawing. A word with bit 0x40000000 set is read as the address
// of a 9-word record. Any other word is looked up as a static's address. Unreadable words count as
// bad game data and give Foreign.
std::pair<Lookup, Found> find_object(Context& c) {
    ExtractCheck& k = c.check;
    const auto& st = k.scene->state;
    Found f;
    auto word = link_u32(c, link::kObjectWord);
    auto id = part_id(c);
    if (!word || !id) {
        ++k.bad_game_data;
        return {Lookup::Foreign, f};
    }
    if (*word & 0x40000000u) {
        const uint32_t rec = *word & ~0x40000000u;
        std::array<int32_t, 9> w;
        if (!c.ranges.read(rec, std::as_writable_bytes(std::span(w)))) return {Lookup::Foreign, f};
        // The key packs the record's first word above the part's slot id, matching the model<<32 |
        // slot keys that set_scene builds.
        auto it = k.mesh_of_model_part.find(uint64_t(uint32_t(w[0])) << 32 | *id);
        if (it == k.mesh_of_model_part.end() || it->second >= st.mesh_sources.size()) return {Lookup::Foreign, f};
        f.mesh = it->second;
        const auto& src = st.mesh_sources[f.mesh];
        if (src.parts.empty()) return {Lookup::Foreign, f};
        // No break here, so the last part with a matching slot wins. If no slot matches, part 0
        // stays and the lookup still reports Found.
        for (uint32_t i = 0; i < src.parts.size(); ++i) {
            if (src.parts[i].slot == *id) f.part = i;
        }
        f.kind = src.kind;
        // Words 5 to 7 feed the rotation, and words 2 to 4 become the translation in elements 9 to
        // 11 of the affine. Elements 0 to 8 hold the 3x3 rotation row by row.
        const auto r = extract::angle_rotation(uint32_t(w[5]), uint32_t(w[6]), uint32_t(w[7]));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) f.transform[3 * i + j] = r[i][j];
            f.transform[9 + i] = double(w[2 + i]);
        }
        // Word 8 gives the phase through instance_phase, so a negative word means no phase.
        f.phase = instance_phase(w[8]);
        return {Lookup::Found, f};
    }
    // Static objects are keyed by the address the game uses for them; duplicates in the scene keep
    // the first index (see set_scene).
    auto it = k.static_of_object.find(*word);
    if (it == k.static_of_object.end() || it->second >= k.scene->scene.statics.size()) return {Lookup::Foreign, f};
    const auto& s = k.scene->scene.statics[it->second];
    if (s.mesh >= st.mesh_sources.size()) return {Lookup::Foreign, f};
    f.static_index = it->second;
    f.mesh = s.mesh;
    f.phase = s.phase;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) f.transform[3 * i + j] = double(s.placement.basis[i][j]);
        f.transform[9 + i] = s.placement.origin[i];
    }
    // Unlike the record path, a static whose slot is missing counts as OtherLevel instead of
    // falling back to part 0.
    const auto& parts = st.mesh_sources[s.mesh].parts;
    for (uint32_t i = 0; i < parts.size(); ++i) {
        if (parts[i].slot == *id) {
            f.part = i;
            return {Lookup::Found, f};
        }
    }
    return {Lookup::OtherLevel, f};
}

// Reads a 6-word camera record through the camera pointer. Words 3 to 5 are passed as the first
// argument and words 0 to 2, each cut to its low 11 bits (0 to 2047), as the second.
std::optional<transforms::Affine> view_transform(Context& c) {
    auto camera = link_u32(c, link::kCameraPointer);
    if (!camera) return std::nullopt;
    std::array<int32_t, 6> w;
    if (!c.ranges.read(*camera, std::as_writable_bytes(std::span(w)))) return std::nullopt;
    return transforms::view_from_angles({double(w[3]), double(w[4]), double(w[5])},
                                        {double(w[0] & 0x7FF), double(w[1] & 0x7FF), double(w[2] & 0x7FF)});
}

// Formats the mode counts as "{mode: count, ...}". Entries come in ascending mode order because
// the container is a std::map.
std::string by_mode_text(const std::map<uint32_t, uint64_t>& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, n] : m) {
        out += fmt::format("{}{}: {}", first ? "" : ", ", k, n);
        first = false;
    }
    return out + "}";
}

template <typename T>
std::string list3(const std::array<T, 3>& a) {
    return fmt::format("[{}, {}, {}]", a[0], a[1], a[2]);
}

}  // namespace

// Splits the text at up to two commas into first frame, last frame and output folder. A number
// that fails to parse leaves Switch's default for that field, and no text at all means the check
// is off.
std::optional<Switch> parse_switch(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    Switch s;
    std::string_view rest = *text;
    std::vector<std::string_view> fields;
    // Stops at three fields, so a third field is cut at any further comma.
    while (fields.size() < 3) {
        const size_t comma = rest.find(',');
        fields.push_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    uint64_t v = 0;
    // parse_u64 returns an error text on failure, so `!` marks success here.
    if (!parse_u64(fields[0], v)) s.first = v;
    if (fields.size() > 1 && !parse_u64(fields[1], v)) s.last = v;
    if (fields.size() > 2) s.folder = std::string(fields[2]);
    return s;
}

// Turns digits into '#' and then merges "##" pairs in two passes. Runs of up to four digits
// therefore end as one '#': "wall1234" becomes "wall####", then "wall##", then "wall#". Five
// digits end as "##".
std::string name_class(std::string_view name) {
    std::string s(name);
    for (char& ch : s) {
        if (ch >= '0' && ch <= '9') ch = '#';
    }
    for (int pass = 0; pass < 2; ++pass) {
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '#' && i + 1 < s.size() && s[i + 1] == '#') {
                out += '#';
                ++i;
            } else {
                out += s[i];
            }
        }
        s = std::move(out);
    }
    return s;
}

// Quotes a field only when it holds a tab, quote, comma, CR or LF, and doubles each quote inside,
// so a"b becomes "a""b".
std::string tsv_field(std::string_view text) {
    if (text.find_first_of("\t\",\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + '"';
}

// Writes one row per static with 16 columns in header order. The centre and radius are rounded to
// whole units, and the gap is "-" when the ground record has none.
std::string grounded_tsv(const scene::ExtractedScene& e) {
    std::string out =
        "static\trow\tcol\tmodel\tname\tclass\tgrounded\ttrack\tmedian_gap\tbase_points\tsupported_any\tsupported\t"
        "center_x\tcenter_y\tcenter_z\tradius\n";
    const auto& statics = e.scene.statics;
    for (size_t i = 0; i < statics.size(); ++i) {
        // Missing metadata or ground records give default rows instead of skipping the static, so
        // row numbers always equal static indexes.
        const scene::StaticMeta meta = i < e.static_metas.size() ? e.static_metas[i] : scene::StaticMeta{};
        const scene::GroundRecord g = i < e.state.ground.size() ? e.state.ground[i] : scene::GroundRecord{};
        // A static whose mesh index is past the mesh sources gets an empty name and model 0.
        const bool have_source = statics[i].mesh < e.state.mesh_sources.size();
        const std::string name = have_source ? e.state.mesh_sources[statics[i].mesh].name : "";
        const uint32_t model = have_source ? e.state.mesh_sources[statics[i].mesh].model : 0;
        out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{:.0f}\t{:.0f}\t{:.0f}\t{:.0f}\n", i,
                           meta.cell_row, meta.cell_col, model, tsv_field(name), tsv_field(name_class(name)),
                           meta.grounded, g.track_section, g.has_gap ? fmt::format("{:.1f}", g.median_gap) : "-",
                           g.base_points, g.supported, g.on_grounded, meta.center[0], meta.center[1], meta.center[2],
                           meta.radius);
    }
    return out;
}

// Maps an ExtractKind to its report name; any value past the six names gives "Other".
std::string_view kind_name(scene::ExtractKind kind) {
    static constexpr std::array<std::string_view, 6> kNames{"World", "Car", "Shadow", "Smoke", "Marks", "Other"};
    const auto i = static_cast<size_t>(kind);
    return i < kNames.size() ? kNames[i] : "Other";
}

// Compares a computed view position with the engine's integers, axis by axis. error is the largest
// difference left after removing the nearest multiple of 2^18. overflow marks raw differences
// above 1000 that shrink below 1000 that way: a difference of 262150 leaves 6, so the vertex
// counts as an overflow instead of an error.
VertexDifference compare_vertex(const std::array<double, 3>& v, const std::array<int32_t, 3>& e) {
    constexpr double kWrap = 262144.0;
    VertexDifference out;
    double largest_r = 0;
    for (int i = 0; i < 3; ++i) {
        out.d[i] = v[i] - double(e[i]);
        const double r = std::abs(out.d[i] - std::round(out.d[i] / kWrap) * kWrap);
        out.largest_d = std::max(out.largest_d, std::abs(out.d[i]));
        largest_r = std::max(largest_r, r);
    }
    out.error = largest_r;
    out.overflow = out.largest_d > 1000 && largest_r < 1000;
    return out;
}

// Perspective projection of a view-space point with z at or below 0, dividing by z - 128. For
// (100, 50, -128) the divisor is -256, so x = cx - 100 and y = cy - 50, or cy - 25 when mirrored
// because y then uses 128 instead of 256. NaN or positive z gives none.
std::optional<std::array<double, 2>> project(const std::array<double, 3>& v, bool mirror, double cx, double cy) {
    if (!(v[2] <= 0)) return std::nullopt;
    const double s = mirror ? 128.0 : 256.0;
    return std::array<double, 2>{v[0] * 256.0 / (v[2] - 128.0) + cx, v[1] * s / (v[2] - 128.0) + cy};
}

// Twice the signed area of the screen triangle. The callers treat a positive value as the report's
// "clockwise", a negative one as counter-clockwise and zero as degenerate.
double winding(const std::array<double, 2>& p0, const std::array<double, 2>& p1, const std::array<double, 2>& p2) {
    return (p1[0] - p0[0]) * (p2[1] - p0[1]) - (p1[1] - p0[1]) * (p2[0] - p0[0]);
}

// Counts the screen edges as inside: x = width and y = height pass.
bool wholly_on_screen(std::span<const std::array<double, 2>> points, double width, double height) {
    return std::ranges::all_of(points, [&](const auto& p) { return p[0] >= 0 && p[0] <= width && p[1] >= 0 && p[1] <= height; });
}

// Takes the triangle's normal n = (v1 - v0) x (v2 - v0). The first value is n . ((0, 0, 128) -
// v0), the side of the eye point at z = 128; the second is n . (0 - v0), the side of the view
// origin. Opposite signs put them on opposite sides of the triangle's plane.
std::array<double, 2> eye_and_origin(const std::array<double, 3>& v0, const std::array<double, 3>& v1,
                                     const std::array<double, 3>& v2) {
    const std::array<double, 3> a{v1[0] - v0[0], v1[1] - v0[1], v1[2] - v0[2]};
    const std::array<double, 3> b{v2[0] - v0[0], v2[1] - v0[1], v2[2] - v0[2]};
    const std::array<double, 3> n{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    return {n[0] * -v0[0] + n[1] * -v0[1] + n[2] * (128.0 - v0[2]), -(n[0] * v0[0] + n[1] * v0[1] + n[2] * v0[2])};
}

// Scales source by the frame count and shifts it down, then clamps the result to the last frame.
// With source 8192, 4 frames and shift 14: 32768 >> 14 = 2. Zero frames always give 0.
uint32_t animation_frame(int64_t source, uint32_t frames, unsigned shift) {
    const int64_t last = frames == 0 ? 0 : int64_t{frames} - 1;
    const int64_t f = (source * int64_t{frames}) >> shift;
    return static_cast<uint32_t>(std::clamp<int64_t>(f, 0, last));
}

// Gives the code that check_triangle compares with the Glide state's rgb source and destination
// factors. SrcColor and DstColor share 2, and their inverses share 6. A value outside the switch
// gives 0.
uint32_t glide_factor(scene::BlendFactor f) {
    using F = scene::BlendFactor;
    switch (f) {
    case F::Zero: return 0;
    case F::One: return 4;
    case F::SrcAlpha: return 1;
    case F::InvSrcAlpha: return 5;
    case F::SrcColor: return 2;
    case F::InvSrcColor: return 6;
    case F::DstColor: return 2;
    case F::InvDstColor: return 6;
    case F::DstAlpha: return 3;
    case F::InvDstAlpha: return 7;
    }
    return 0;
}

// Spreads a 5-6-5 colour to 8-bit channels without filling the low bits, with alpha fixed at 255:
// 0xFFFF gives (248, 252, 248, 255). check_observer compares this with the scene's vertex colour.
std::array<uint8_t, 4> expand_565(uint16_t c) {
    return {static_cast<uint8_t>((c >> 8) & 0xF8), static_cast<uint8_t>((c >> 3) & 0xFC),
            static_cast<uint8_t>((c << 3) & 0xFF), 255};
}

// Negative gives -1 (no phase). If either bit of 0x180000 is set, the value is bits 2 to 17, so
// 0x180004 gives 1. Otherwise the value is divided by 4, so 40 gives 10.
int32_t instance_phase(int32_t s) {
    if (s < 0) return -1;
    if (s & 0x180000) return (s >> 2) & 0xFFFF;
    return s / 4;
}

ExtractCheck make_check(Switch sw) {
    ExtractCheck k;
    k.sw = std::move(sw);
    return k;
}

// Replaces the whole check state with a fresh one and keeps only the switch, the build count
// (raised by one) and the race frame count. It then builds the three lookup tables that the hooks
// use before moving the scene in.
void set_scene(ExtractCheck& k, scene::ExtractedScene e, const std::array<uint32_t, 3>& ids) {
    Switch sw = k.sw;
    const uint32_t builds = k.builds + 1;
    const uint64_t race_frames = k.race_frames;
    k = make_check(std::move(sw));
    k.builds = builds;
    k.race_frames = race_frames;
    k.ids = ids;
    // emplace does not overwrite, so when two statics share an address the lower index wins.
    for (size_t i = 0; i < e.state.static_addresses.size(); ++i) k.static_of_object.emplace(e.state.static_addresses[i], uint32_t(i));
    for (uint32_t m = 0; m < e.state.mesh_sources.size(); ++m) {
        const auto& parts = e.state.mesh_sources[m].parts;
        for (uint32_t p = 0; p < parts.size(); ++p) {
            for (uint32_t q = 0; q < parts[p].polygons.size(); ++q) {
                // Keyed by mesh index above the record's address, so the same address in two
                // meshes gives two entries; check_observer looks records up with the mesh of the
                // object found.
                k.polygon_of_record.emplace(uint64_t(m) << 32 | parts[p].polygons[q].address, PolygonRef{m, p, q});
            }
        }
    }
    for (const auto& [key, mesh] : e.state.part_mesh_of) k.mesh_of_model_part.emplace(uint64_t(key.first) << 32 | key.second, mesh);
    k.scene = std::move(e);
}

// Runs after the game has transformed a part's vertices. It compares each vertex's scene position,
// taken through the camera and object transforms, with the engine's view-space integers, and each
// projected point with the engine's screen point. Results are kept per (kind, mirror) view.
void check_after_transform(Context& c) {
    ExtractCheck& k = c.check;
    // Cleared first, so a part that returns early never leaves an older part for check_after_part.
    k.last_part = {};
    if (!k.scene || k.done) return;
    auto [lookup, f] = find_object(c);
    if (lookup == Lookup::Foreign) {
        ++k.foreign_parts;
        return;
    }
    if (f.static_index) k.statics_compared.insert(*f.static_index);
    if (lookup == Lookup::OtherLevel) {
        ++k.other_level_parts;
        return;
    }
    auto view = view_transform(c);
    // The mirror byte is read only when its link translates. Without it the whole part counts as
    // one bad-data case.
    auto mirror_byte = link_host(c, link::kMirror) ? c.ranges.read_u8(*link_host(c, link::kMirror)) : std::nullopt;
    auto vertices_at = link_host(c, link::kViewVertices);
    auto screen_at = link_host(c, link::kScreenWords);
    if (!view || !mirror_byte || !vertices_at || !screen_at) {
        ++k.bad_game_data;
        return;
    }
    const bool mirror = *mirror_byte != 0;
    // The centre value is read from one of two links, depending on the mirror byte. Any of these
    // four may be missing; that only skips the screen comparison.
    auto centre = link_i32(c, mirror ? link::kCentreMirror : link::kCentreNormal);
    auto horizon = link_i32(c, link::kHorizon);
    auto width = link_i32(c, link::kScreenWidth);
    auto height = link_i32(c, link::kScreenHeight);
    if (f.mesh >= k.scene->scene.meshes.size()) {
        ++k.bad_game_data;
        return;
    }
    const auto& src = k.scene->state.mesh_sources[f.mesh];
    const auto& part = src.parts[f.part];
    const auto& mesh = k.scene->scene.meshes[f.mesh];
    // The view transform is applied after the object's own transform.
    const transforms::Affine full = transforms::affine_compose(*view, f.transform);
    // operator[] creates the view entry on first use, so the report lists only views that
    // occurred.
    ViewStats& vs = k.views[{static_cast<uint8_t>(f.kind), mirror}];
    ++vs.parts;
    bool overflow = false;
    double part_max = 0;
    uint32_t part_worst = 0;
    LastPart lp;
    lp.mesh = f.mesh;
    lp.part = f.part;
    // The part's vertices run from first_vertex in the mesh. The engine's view vertices are 12
    // bytes apart (three int32) and its screen words 6 bytes apart, both counted from the part's
    // first vertex.
    for (uint32_t i = 0; i < part.vertex_count; ++i) {
        const uint64_t vi = uint64_t{part.first_vertex} + i;
        if (vi >= mesh.vertices.size()) break;
        const auto& pos = mesh.vertices[vi].position;
        auto v = transforms::affine_apply(full, {double(pos[0]), double(pos[1]), double(pos[2])});
        // In the mirrored view x is negated before the comparison and the projection.
        if (mirror) v[0] = -v[0];
        std::array<int32_t, 3> e;
        if (!c.ranges.read(add(*vertices_at, int64_t{i} * 12), std::as_writable_bytes(std::span(e)))) {
            ++k.bad_game_data;
            break;
        }
        // The eye distance is 128 minus view z. It picks the distance class (below 1000, 4000,
        // 16000 or more) whose vertex count and largest error the report prints.
        const auto diff = compare_vertex(v, e);
        const double eye = 128.0 - v[2];
        if (diff.overflow) {
            ++vs.overflow_vertices;
            overflow = true;
        } else {
            ++vs.vertices;
            vs.sum_squares += diff.d[0] * diff.d[0] + diff.d[1] * diff.d[1] + diff.d[2] * diff.d[2];
            // The `vertices == 1` test makes the first vertex set worst_view even when its error
            // is 0, so the text is never empty once a vertex has been compared.
            if (diff.error > vs.max_error || vs.vertices == 1) {
                {
                    vs.max_error = diff.error;
                    vs.worst_view = fmt::format("frame {} {} slot {} vertex {}: scene view ({:.1f}, {:.1f}, {:.1f}), "
                                                "engine ({}, {}, {}), eye distance {:.0f}",
                                                c.frame, src.name, part.slot, i, v[0], v[1], v[2], e[0], e[1], e[2], eye);
                }
            }
            const size_t cls = eye < 1000 ? 0 : eye < 4000 ? 1 : eye < 16000 ? 2 : 3;
            ++vs.class_vertices[cls];
            vs.class_max[cls] = std::max(vs.class_max[cls], diff.error);
            if (diff.error > part_max) {
                part_max = diff.error;
                part_worst = i;
            }
        }
        // A screen word equal to kNotProjected, or an unreadable one, marks the vertex as not
        // projected; check_after_part then leaves its polygons out.
        auto word = c.ranges.read_u32(add(*screen_at, int64_t{i} * 6));
        const bool projected = word && *word != kNotProjected;
        std::optional<std::array<double, 2>> grid;
        // The centre value is scaled down by 65536 before it is used as the x centre, and the
        // horizon is used as the y centre.
        if (centre && horizon) grid = project(v, mirror, double(*centre) / 65536.0, double(*horizon));
        if (grid && projected && width && height) {
            // The high 16 bits are the column and the low 16 the row, both as signed.
            const int32_t col = static_cast<int16_t>(*word >> 16), row = static_cast<int16_t>(*word & 0xFFFF);
            const double gx = (*grid)[0], gy = (*grid)[1];
            // Compared only when the engine's pixel lies on screen and the computed point lies
            // within one pixel of the screen. Error is measured from the pixel's centre, hence the
            // 0.5.
            if (col >= 0 && col < *width && row >= 0 && row <= *height && gx >= -1 && gx <= double(*width) + 1 &&
                gy >= -1 && gy <= double(*height) + 1) {
                ++vs.on_screen;
                const double ex = gx - col - 0.5, ey = gy - row - 0.5;
                vs.grid_sum += ex * ex + ey * ey;
                const double m = std::max(std::abs(ex), std::abs(ey));
                if (m > vs.grid_max || vs.on_screen == 1) {
                    vs.grid_max = m;
                    vs.worst_grid = fmt::format("{} vertex {}: grid ({:.2f}, {:.2f}), engine ({}, {}), eye "
                                                    "distance {:.0f}",
                                                    src.name, i, gx, gy, col, row, eye);
                }
            }
        }
        // These lists stay one entry per vertex in order, also for overflowed or unprojected
        // vertices, so check_after_part can index them by offset / 6.
        lp.grid.push_back(grid);
        lp.z.push_back(e[2]);
        lp.projected.push_back(projected);
        lp.view.push_back(v);
    }
    // A note names the part's worst vertex only when its error exceeds 50 units.
    if (part_max > 50) {
        note(k, fmt::format("{} {} slot {}: vertex {} differs by {:.1f} units from the engine's view position",
                            kind_name(f.kind), src.name, part.slot, part_worst, part_max));
    }
    // Only world parts of the main view with no overflowed vertex are handed to check_after_part.
    // An overflowed part is counted and its culling check skipped.
    if (overflow) {
        ++k.culling.parts_overflow;
    } else if (f.kind == scene::ExtractKind::World && !mirror) {
        lp.present = true;
        k.last_part = std::move(lp);
    }
}

// Runs after the game has handled the part that check_after_transform kept. It reads the engine's
// draw list and sorts each triangle of the part's polygons by whether the polygon was listed and
// by its winding on screen. It uses the LastPart at most once.
void check_after_part(Context& c) {
    ExtractCheck& k = c.check;
    if (!k.scene || k.done || !k.last_part.present) return;
    LastPart lp = std::move(k.last_part);
    k.last_part = {};
    auto list_at = link_host(c, link::kDrawList);
    auto far = link_i32(c, link::kFarDistance);
    auto width = link_i32(c, link::kScreenWidth);
    auto height = link_i32(c, link::kScreenHeight);
    if (!list_at || !far || !width || !height) {
        ++k.bad_game_data;
        return;
    }
    std::unordered_set<uint32_t> drawn_set;
    // Entries are two 32-bit words. The scan stops at kMaxDrawList entries, an unreadable entry or
    // a first word of 0xFFFFFFFF. Only entries whose first word has its low 4 bits clear add their
    // second word as a drawn polygon address.
    for (uint32_t i = 0; i < kMaxDrawList; ++i) {
        std::array<uint32_t, 2> entry;
        if (!c.ranges.read(add(*list_at, int64_t{i} * 8), std::as_writable_bytes(std::span(entry)))) break;
        if (entry[0] == 0xFFFFFFFFu) break;
        if ((entry[0] & 0xF) == 0) drawn_set.insert(entry[1]);
    }
    CullStats& cs = k.culling;
    cs.any = true;
    // A vertex counts only when its engine z lies strictly between -far and -8. With a far
    // distance of 50000, z = -20000 passes while -5 and -50000 do not.
    const int64_t far_z = -int64_t{*far};
    const auto& part = k.scene->state.mesh_sources[lp.mesh].parts[lp.part];
    for (const auto& poly : part.polygons) {
        std::vector<size_t> idx;
        // A polygon with fewer than three vertices, an offset that is not a multiple of 6, or any
        // vertex that failed a test above is counted as left out as a whole.
        bool usable = poly.offsets.size() >= 3;
        bool far_class = false;
        for (uint16_t o : poly.offsets) {
            const size_t i = o / 6u;
            if (o % 6 != 0 || i >= lp.z.size() || !lp.projected[i] || !lp.grid[i] || lp.z[i] >= -8 ||
                int64_t{lp.z[i]} <= far_z) {
                usable = false;
                break;
            }
            // One vertex beyond -39871 puts the whole polygon in the far class.
            if (lp.z[i] < -39871) far_class = true;
            idx.push_back(i);
        }
        if (!usable) {
            ++cs.left_out;
            continue;
        }
        const bool drawn = drawn_set.contains(poly.address);
        CullClass& cc = cs.classes[far_class ? 1 : 0];
        // Splits the polygon as a fan from its first vertex: a pentagon gives (0,1,2), (0,2,3) and
        // (0,3,4).
        for (size_t t = 1; t + 1 < idx.size(); ++t) {
            const auto& p0 = *lp.grid[idx[0]];
            const auto& p1 = *lp.grid[idx[t]];
            const auto& p2 = *lp.grid[idx[t + 1]];
            const double w = winding(p0, p1, p2);
            const size_t wi = w > 0 ? 0 : w < 0 ? 1 : 2;
            ++(drawn ? cc.in_list : cc.not_in_list)[wi];
            const std::array<std::array<double, 2>, 3> points{p0, p1, p2};
            const bool on_screen = wi != 2 && wholly_on_screen(points, *width, *height);
            if (on_screen) {
                // Slots are 0 drawn clockwise, 1 drawn counter-clockwise, 2 skipped clockwise and
                // 3 skipped counter-clockwise, the order the report prints.
                const size_t slot = (drawn ? 0 : 2) + (wi == 0 ? 0 : 1);
                ++cc.on_screen[slot];
                cc.area[slot] += std::abs(w) / 2;
            }
            // Counts whether the screen winding agrees with the eye's side of the triangle's
            // plane. Drawn counter-clockwise and skipped clockwise triangles are also counted when
            // the eye and the view origin lie on opposite sides of that plane, with the largest
            // on-screen area of each kept.
            const auto [e, o] = eye_and_origin(lp.view[idx[0]], lp.view[idx[t]], lp.view[idx[t + 1]]);
            if (w != 0 && e != 0) ((w > 0) == (e > 0) ? cs.same_side : cs.opposite_side) += 1;
            const bool drawn_ccw = drawn && wi == 1, skipped_cw = !drawn && wi == 0;
            if ((drawn_ccw || skipped_cw) && e * o < 0) {
                ++(drawn_ccw ? cs.eye_opposite_drawn_ccw : cs.eye_opposite_skipped_cw);
                if (on_screen) {
                    double& largest = drawn_ccw ? cs.largest_drawn_ccw : cs.largest_skipped_cw;
                    largest = std::max(largest, std::abs(w) / 2);
                }
            }
        }
    }
}

// Clears the pending polygon so the next triangle is not checked against it.
void check_other_polygons(Context& c) { c.check.current = {}; }

// Runs when the game sets up a polygon record of mode `kind`. It checks up to four of the record's
// vertex offsets against the scene polygon. For each offset that matches, mode 2 compares the flat
// colour, mode 5 compares nothing more, and the other modes compare texture coordinates. On
// success it leaves a Current for check_triangle.
void check_observer(Context& c, uint8_t kind, uint32_t record) {
    ExtractCheck& k = c.check;
    k.current = {};
    // Modes above 7 are ignored without counting.
    if (!k.scene || k.done || kind > 7) return;
    auto [lookup, f] = find_object(c);
    if (lookup == Lookup::Foreign) {
        ++k.foreign_polygons;
        return;
    }
    const auto& src = k.scene->state.mesh_sources[f.mesh];
    // Record addresses are looked up within the object's own mesh only.
    auto it = k.polygon_of_record.find(uint64_t(f.mesh) << 32 | record);
    if (it == k.polygon_of_record.end()) {
        ++k.records_not_in_mesh;
        note(k, fmt::format("{} {}: record {:#x} (mode {}) is not in the scene's mesh", kind_name(f.kind), src.name,
                            record, kind));
        return;
    }
    if (f.mesh >= k.scene->scene.meshes.size()) {
        ++k.bad_game_data;
        return;
    }
    const auto& poly = src.parts[it->second.part].polygons[it->second.polygon];
    const auto& mesh = k.scene->scene.meshes[f.mesh];
    PolygonStats& ps = k.polygons[static_cast<uint8_t>(f.kind)];
    ++ps.set_up;
    ++ps.by_mode[kind];
    std::vector<std::string> texts;
    // The vertex count is read at record + 6 and the offsets from record + 8 on, two bytes each.
    // An unreadable count gives 0 vertices.
    auto n = c.ranges.read_u16(add(record, 6));
    auto coords = link_u32(c, link::kTexCoordPointer);
    const size_t count = std::min<size_t>({n.value_or(0), 4, poly.offsets.size(), poly.indices.size()});
    for (size_t i = 0; i < count; ++i) {
        auto offset = c.ranges.read_u16(add(record, 8 + 2 * int64_t(i)));
        // A wrong offset skips the colour and uv tests for that vertex, so fan_differ and the
        // other counts do not overlap.
        if (!offset || *offset != poly.offsets[i]) {
            ++ps.fan_differ;
            texts.push_back(fmt::format("vertex {} offset {} != {}", i, offset ? fmt::format("{}", *offset) : "?",
                                        poly.offsets[i]));
            continue;
        }
        if (poly.indices[i] >= mesh.vertices.size()) continue;
        const auto& mv = mesh.vertices[poly.indices[i]];
        // The flat colour is read from record + 2. The scene vertex must equal its 5-6-5
        // expansion, and an unreadable colour counts as a mismatch.
        if (kind == 2) {
            auto colour = c.ranges.read_u16(add(record, 2));
            const auto expected = expand_565(colour.value_or(0));
            if (!colour || mv.colour != expected) {
                ++ps.flat_differ;
                texts.push_back(fmt::format("colour {} != {}", debugfmt::form(mv.colour), debugfmt::form(expected)));
            }
        } else if (kind != 5) {
            ++ps.uv_vertices;
            // u and v are signed 16-bit values at the coordinate pointer plus the vertex's offset
            // and 2 bytes after it. They must equal the scene's uv times 256 exactly, e.g. a u of
            // 384 for uv 1.5.
            auto u = coords ? c.ranges.read_i16(add(*coords, *offset)) : std::nullopt;
            auto v = coords ? c.ranges.read_i16(add(*coords, int64_t{*offset} + 2)) : std::nullopt;
            if (!u || !v || mv.uv[0] != float(*u) / 256.0f || mv.uv[1] != float(*v) / 256.0f) {
                ++ps.uv_differ;
                texts.push_back(fmt::format("vertex {} uv {} x 256 != ({}, {})", i, debugfmt::form(mv.uv),
                                            u ? fmt::format("{}", *u) : "?", v ? fmt::format("{}", *v) : "?"));
            }
        }
    }
    if (!texts.empty()) note(k, fmt::format("{} {} record {:#x} mode {}: {}", kind_name(f.kind), src.name, record, kind, join(texts, ", ")));
    // Records the kind, material and phase for the next check_triangle call.
    k.current = {static_cast<uint8_t>(f.kind), poly.material, f.phase};
}

// Checks the first triangle after a polygon set-up against its scene material. It compares the
// game's draw mode, the texture (except in mode 2), clamping, chroma key and blend factors. Later
// triangles of the same set-up are not checked.
void check_triangle(Context& c, const glide::RenderState& glide) {
    ExtractCheck& k = c.check;
    const Current cur = k.current;
    k.current = {};
    // Current is taken and cleared before any test, and a kind of 255 is skipped without counting
    // anything.
    if (!k.scene || k.done || cur.kind == 255) return;
    const auto& sc = k.scene->scene;
    const auto& st = k.scene->state;
    if (cur.material >= sc.materials.size() || cur.material >= st.material_routines.size()) {
        ++k.bad_game_data;
        return;
    }
    const scene::SceneMaterial& m = sc.materials[cur.material];
    const uint32_t mode = st.material_routines[cur.material];
    PolygonStats& ps = k.polygons[cur.kind];
    ++ps.drawn;
    std::vector<std::string> texts;
    auto game_kind = link_u32(c, link::kDrawKind);
    // The scene's material routine must equal the game's draw kind; an unreadable kind counts as a
    // mismatch and prints as 0xFFFFFFFF.
    if (!game_kind || *game_kind != mode) {
        ++ps.mode;
        texts.push_back(fmt::format("mode {} != the game's {}", mode, game_kind.value_or(0xFFFFFFFFu)));
    }
    if (mode != 2) {
        std::optional<uint32_t> expected;
        // Animation 2 or no frames means a fixed texture, and the material must be textured for
        // any texture to be expected.
        if (m.animation == 2 || m.frame_count == 0) {
            if (m.textured) expected = m.texture;
        } else {
            int64_t source = 0;
            unsigned shift = 14;
            // The frame source is the env word (shift 16) for animation 1, otherwise the object's
            // phase or the clock's low 14 bits (shift 14). With a clock value of 12288 and 4
            // frames, 49152 >> 14 = 3, so entry first_frame + 3 is expected. The animated counts
            // are indexed phase, clock, env.
            if (m.animation == 1) {
                source = link_u32(c, link::kEnvWord).value_or(0);
                shift = 16;
                ++ps.animated[2];
            } else if (cur.phase >= 0) {
                source = cur.phase;
                ++ps.animated[0];
            } else {
                source = link_u32(c, link::kClock).value_or(0) & 0x3FFF;
                ++ps.animated[1];
            }
            const uint64_t at = uint64_t{m.first_frame} + animation_frame(source, m.frame_count, shift);
            if (at < sc.frame_entries.size()) expected = sc.frame_entries[at];
        }
        // The game's texture record is mapped to a scene texture. A missing expectation, or a
        // record with no mapping, counts as a mismatch.
        auto record = link_u32(c, link::kTextureRecord);
        std::optional<uint32_t> mapped;
        if (record) {
            if (auto it = st.texture_of_record.find(*record); it != st.texture_of_record.end()) mapped = it->second;
        }
        if (!expected || mapped != expected) {
            ++ps.texture;
            texts.push_back(fmt::format("texture {} != the game's record {} (texture {})", debugfmt::form(expected),
                                        record.value_or(0), debugfmt::form(mapped)));
        }
    }
    if (glide.clamp_s != m.clamp_s || glide.clamp_t != m.clamp_t) {
        ++ps.clamp;
        texts.push_back(fmt::format("clamp [{}, {}]", glide.clamp_s, glide.clamp_t));
    }
    const auto* key = std::get_if<scene::ChromaKey>(&m.kind);
    // A chroma-key material needs chroma on and the same low 24 bits of the key. Any other
    // material needs chroma off.
    const bool chroma_ok = key ? (glide.chroma_mode != 0 && (glide.chroma_value & 0xFFFFFF) == (key->key & 0xFFFFFF))
                               : glide.chroma_mode == 0;
    if (!chroma_ok) {
        ++ps.chroma;
        texts.push_back(fmt::format("chroma key {} {:#x} vs {}", glide.chroma_mode, glide.chroma_value,
                                    debugfmt::form(key ? std::optional<uint32_t>(key->key) : std::nullopt)));
    }
    // Materials without a blend are expected at codes 4 and 0, which glide_factor gives for One
    // and Zero.
    std::array<uint32_t, 2> blend{4, 0};
    if (const auto* b = std::get_if<scene::Blend>(&m.kind)) blend = {glide_factor(b->src), glide_factor(b->dst)};
    if (glide.blend.rgb_source != blend[0] || glide.blend.rgb_destination != blend[1]) {
        ++ps.blend;
        texts.push_back(fmt::format("blend [{}, {}, {}, {}] vs ({}, {})", glide.blend.rgb_source,
                                    glide.blend.rgb_destination, glide.blend.alpha_source, glide.blend.alpha_destination,
                                    blend[0], blend[1]));
    }
    if (!texts.empty()) note(k, fmt::format("{} material {}: {}", kind_name(scene::ExtractKind(cur.kind)), cur.material, join(texts, ", ")));
}

// Builds the multi-line report, or an empty string when no scene has been built; writing it
// depends on that.
std::string report(const ExtractCheck& k, uint64_t frame) {
    if (!k.scene) return {};
    const auto& e = *k.scene;
    std::string out = fmt::format("extract: check of build {} at game frame {} ({} race frames)\n", k.builds, frame,
                                  k.race_frames);
    out += fmt::format("  {}\n", e.state.summary);
    out += fmt::format("  {}\n", extract::ground_test_summary(e.state.ground));
    out += fmt::format("  statics compared: {} of {}; parts at another level than the scene's {}; parts of objects not "
                       "in the scene {}\n",
                       k.statics_compared.size(), e.scene.statics.size(), k.other_level_parts, k.foreign_parts);
    for (const auto& [key, v] : k.views) {
        // The rms divides by three axes per vertex and the grid rms by two axes per on-screen
        // vertex, giving 0 when there is nothing to divide.
        const double rms = v.vertices ? std::sqrt(v.sum_squares / (3.0 * double(v.vertices))) : 0.0;
        const double grid_rms = v.on_screen ? std::sqrt(v.grid_sum / (2.0 * double(v.on_screen))) : 0.0;
        out += fmt::format(
            "  view {}{}: {} parts, {} vertices: view max {:.2f} units, rms {:.2f}; by eye distance "
            "<1000/<4000/<16000/more: {}/{}/{}/{} vertices, max {:.2f}/{:.2f}/{:.2f}/{:.2f} units; {} vertices of "
            "engine overflows (2^18) left out; on screen {} vertices: grid max {:.2f} px, rms {:.2f}\n      worst view: "
            "{}\n      worst grid: {}\n",
            kind_name(scene::ExtractKind(key.first)), key.second ? " (mirror)" : "", v.parts, v.vertices, v.max_error,
            rms, v.class_vertices[0], v.class_vertices[1], v.class_vertices[2], v.class_vertices[3], v.class_max[0],
            v.class_max[1], v.class_max[2], v.class_max[3], v.overflow_vertices, v.on_screen, v.grid_max, grid_rms,
            v.worst_view, v.worst_grid);
    }
    for (const auto& [kind, p] : k.polygons) {
        out += fmt::format("  polygons {}: {} set up (by mode {}): uv {} vertices, {} differ; fan {} differ; flat colour "
                           "{} differ; {} drawn: texture {} differ, mode {}, chroma key {}, blend {}, clamp {}; animated "
                           "(frame from phase / clock / env) {}\n",
                           kind_name(scene::ExtractKind(kind)), p.set_up, by_mode_text(p.by_mode), p.uv_vertices,
                           p.uv_differ, p.fan_differ, p.flat_differ, p.drawn, p.texture, p.mode, p.chroma, p.blend,
                           p.clamp, list3(p.animated));
    }
    out += fmt::format("  polygons of objects not in the scene {}, records not in the object's mesh {}\n",
                       k.foreign_polygons, k.records_not_in_mesh);
    const CullStats& cs = k.culling;
    if (cs.any) {
        for (size_t i = 0; i < 2; ++i) {
            const CullClass& cc = cs.classes[i];
            // Class 0 is labelled by 40000 although the far test above is z < -39871.
            const std::string label = i == 0 ? fmt::format("eye distance < {}", 40000) : "farther";
            out += fmt::format("  culling, {} (triangles of world parts, main view, by the scene's winding on screen "
                               "clockwise / counter-clockwise / degenerate): of polygons in the engine's list {}, of "
                               "polygons not in it {}; wholly on screen (count, total grid px^2): drawn clockwise {} / "
                               "{:.0f}, drawn counter-clockwise {} / {:.0f}, skipped clockwise {} / {:.0f}, skipped "
                               "counter-clockwise {} / {:.0f}\n",
                               label, list3(cc.in_list), list3(cc.not_in_list), cc.on_screen[0], cc.area[0],
                               cc.on_screen[1], cc.area[1], cc.on_screen[2], cc.area[2], cc.on_screen[3], cc.area[3]);
        }
    }
    out += fmt::format("  culling: largest wholly on-screen triangle drawn counter-clockwise {:.1f} grid px^2, skipped "
                       "clockwise {:.1f}; with the eye and the view origin on opposite sides of their plane: {} drawn "
                       "counter-clockwise, {} skipped clockwise; winding = side of the eye for {} triangles, opposite "
                       "for {}; {} polygons left out (near / far), {} parts left out (engine overflow)\n",
                       cs.largest_drawn_ccw, cs.largest_skipped_cw, cs.eye_opposite_drawn_ccw,
                       cs.eye_opposite_skipped_cw, cs.same_side, cs.opposite_side, cs.left_out, cs.parts_overflow);
    out += fmt::format("  sky: {} checks of the texture memory against the scene's picture, {} differ\n", k.sky_checks,
                       k.sky_differs);
    // Printed only when some game value could not be used.
    if (k.bad_game_data) out += fmt::format("  game values that point at nothing usable: {}\n", k.bad_game_data);
    for (const auto& t : k.texts) out += fmt::format("  first mismatch: {}\n", t);
    return out;
}

std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view text) {
    return platform::write_whole_file(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

namespace {
// Writes one file of the check; a failure is one WARN line "extract check: cannot write PATH: ...".
void write_or_warn(const std::filesystem::path& path, std::string_view text, sink::Sink& log) {
    if (auto r = write_whole(path, text); !r && log.enabled(sink::Warn))
        log.write(sink::Warn, fmt::format("extract check: {}", r.error()));
}
}  // namespace

// Writes the report at Info, one log line per report line with any trailing CR removed. When the
// switch names a folder it also writes extract_check.txt there, so each call replaces the file's
// text with the latest report.
void write_check_report(ExtractCheck& k, sink::Sink& log, uint64_t frame) {
    const std::string text = report(k, frame);
    if (text.empty()) return;
    if (log.enabled(sink::Info)) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            log.write(sink::Info, line);
            start = end + 1;
        }
    }
    if (!k.sw.folder.empty()) {
        std::error_code ec;
        // A directory error is ignored here; it shows up as the WARN line of the failed write.
        std::filesystem::create_directories(k.sw.folder, ec);
        write_or_warn(std::filesystem::path(k.sw.folder) / "extract_check.txt", text, log);
    }
}

// The 64-bit FNV-1a hash (offset basis and prime as published); empty input returns the offset
// basis. Used to compare sky texels with the scene's hash.
uint64_t fnv1a64(std::span<const uint8_t> bytes) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    return h;
}

// Drives the check once per game frame; the order of the tests below matters.
void check_frame(ExtractCheck& k, FrameSource& source, sink::Sink& log, uint64_t frame) {
    if (k.done) return;
    // The first frame past the window ends the check for good and writes the final report.
    if (frame > k.sw.last) {
        k.done = true;
        write_check_report(k, log, frame);
        return;
    }
    if (frame < k.sw.first) return;
    ++k.race_frames;
    const auto ids = source.world_ids();
    // A change of world ids first reports the old scene, then builds a new one, which raises the
    // build count used in the grounded file's name (grounded1.tsv, grounded2.tsv, and so on).
    if (!k.scene || ids != k.ids) {
        if (k.scene) write_check_report(k, log, frame);
        set_scene(k, source.extract(), ids);
        if (!k.sw.folder.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(k.sw.folder, ec);
            write_or_warn(std::filesystem::path(k.sw.folder) / fmt::format("grounded{}.tsv", k.builds),
                          grounded_tsv(*k.scene), log);
        }
    }
    // Every 50th race frame, for scenes whose sky is 1, the texels at the sky start in texture
    // memory are hashed. A missing start, a texture index out of range or a span past the memory
    // counts as a difference. No texture memory means no check is counted.
    if (k.race_frames % 50 == 0 && k.scene->sky == 1) {
        if (auto memory = source.texture_memory()) {
            ++k.sky_checks;
            const auto& textures = k.scene->scene.textures;
            auto start = source.sky_start();
            bool same = false;
            if (k.scene->sky_texture < textures.size() && start) {
                const auto& texels = textures[k.scene->sky_texture].texels;
                if (uint64_t{*start} + texels.size() <= memory->size())
                    same = fnv1a64(memory->subspan(*start, texels.size())) == k.scene->state.sky_hash;
            }
            if (!same) ++k.sky_differs;
        }
    }
    // A periodic report every 250 race frames, in addition to those on rebuild and at the end.
    if (k.race_frames % 250 == 0) write_check_report(k, log, frame);
}

}  // namespace qv::extractcheck
