/*
 * Compares the engine's near-plane clipping of each polygon in the part being drawn against a
 * prediction and against a floating-point reprojection, inside a configured frame window.
 * observe_clipper, called for each clipper run, records the clipper buffer used for the current
 * polygon record. check_list, called when a draw list is processed, reads engine state through
 * ReadableRanges, classifies every polygon of the part, and accumulates counters, mismatch
 * messages and optional dump rows in NearCheck. Each check_list call that gets past its list and
 * frame checks empties the observations, so they cover one list. The polygon helpers clip to
 * half-planes, measure signed area and intersect convex outlines.
 */
#include "near_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "near_dump.hpp"
#include "transforms.hpp"
#include "transforms_check.hpp"

namespace qv::nearcheck {

// The first two fields must parse as the first and last frame, and the third is kept as text.
// Later fields that parse become dump frames; the others are dropped silently. E.g. "10,20,x,15,y"
// gives first 10, last 20 and dumps {15}, assuming those are the fields switch_fields yields.
std::optional<NearCheckConfig> parse_switch(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const auto fields = transforms::switch_fields(*value);
    if (fields.size() < 3) return std::nullopt;
    const auto first = transforms::parse_u64(fields[0]);
    const auto last = transforms::parse_u64(fields[1]);
    if (!first || !last) return std::nullopt;
    NearCheckConfig c{*first, *last, std::string(fields[2]), {}};
    for (size_t i = 3; i < fields.size(); ++i) {
        if (const auto d = transforms::parse_u64(fields[i])) c.dumps.push_back(*d);
    }
    return c;
}

std::string_view decision_name(ClipDecision d) {
    static constexpr std::string_view names[] = {"Kept", "Clipped", "ClipRejected", "Back", "Side", "Behind"};
    // The modulo maps any out-of-range enum value onto one of the six names instead of indexing
    // past the table.
    return names[static_cast<size_t>(d) % 6];
}

std::string_view path_name(ClipPath p) {
    static constexpr std::string_view names[] = {"Plain", "Near", "Far"};
    return names[static_cast<size_t>(p) % 3];
}

// A single Sutherland-Hodgman pass keeps the side where a*x + b*y + c >= 0. It emits each inside
// vertex, plus the crossing point of every edge whose ends lie on opposite sides. E.g. a=1, b=0,
// c=0 on edge (-1,0)->(1,0): dp=-1, dq=1, t=0.5, crossing at (0,0).
Polygon clip_half_plane(const Polygon& poly, double a, double b, double c) {
    Polygon out;
    const size_t n = poly.size();
    for (size_t i = 0; i < n; ++i) {
        const Point& p = poly[i];
        const Point& q = poly[(i + 1) % n];
        const double dp = a * p.x + b * p.y + c, dq = a * q.x + b * q.y + c;
        if (dp >= 0) out.push_back(p);
        if ((dp >= 0) != (dq >= 0)) {
            const double t = dp / (dp - dq);
            out.push_back({p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t});
        }
    }
    return out;
}

Polygon clip_to_screen(const Polygon& poly, double w, double h) {
    if (poly.size() < 3) return {};
    // The four half-planes are x >= 0, w - x >= 0, y >= 0 and h - y >= 0.
    const std::array<std::array<double, 3>, 4> planes{{{1, 0, 0}, {-1, 0, w}, {0, 1, 0}, {0, -1, h}}};
    Polygon p = poly;
    for (const auto& [a, b, c] : planes) {
        p = clip_half_plane(p, a, b, c);
        // Fewer than three vertices enclose no area, so the remaining passes are skipped and the
        // result is empty.
        if (p.size() < 3) return {};
    }
    return p;
}

double signed_area(const Polygon& p) {
    if (p.size() < 3) return 0;
    double s = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const Point& a = p[i];
        const Point& b = p[(i + 1) % p.size()];
        // Shoelace sum. It is positive for counter-clockwise order with y up; e.g. the square
        // (0,0),(1,0),(1,1),(0,1) sums to 2, area 1.
        s += a.x * b.y - b.x * a.y;
    }
    return s / 2;
}

double overlap_area(const Polygon& native, const Polygon& game) {
    const double an = std::abs(signed_area(native)), ag = std::abs(signed_area(game));
    if (an == 0 || ag == 0) return 0;
    // The game outline's winding decides which side of each edge is inside, so either winding
    // works. Clipping native by every edge half-plane yields the intersection when game is convex.
    const double orient = signed_area(game) > 0 ? 1.0 : -1.0;
    Polygon cut = native;
    for (size_t i = 0; i < game.size() && cut.size() >= 3; ++i) {
        const Point& p = game[i];
        const Point& q = game[(i + 1) % game.size()];
        // Inside: the cross product of the edge and the point has the polygon's orientation.
        const double a = -(q.y - p.y) * orient, b = (q.x - p.x) * orient;
        cut = clip_half_plane(cut, a, b, -(a * p.x + b * p.y));
    }
    // Taking the minimum keeps the overlap from exceeding either area through rounding.
    return std::min({an, ag, std::abs(signed_area(cut))});
}

// Clips the view-space polygon to z <= 0, then projects each vertex by 256/(z - 128) about (cx,
// cy). E.g. (64, 0, -128) gives 64*256/(-256) = -64, so x = cx - 64.
Polygon project_near(const std::vector<std::array<double, 3>>& view, double cx, double cy) {
    std::vector<std::array<double, 3>> kept;
    const size_t n = view.size();
    for (size_t i = 0; i < n; ++i) {
        const auto& p = view[i];
        const auto& q = view[(i + 1) % n];
        if (p[2] <= 0) kept.push_back(p);
        if ((p[2] <= 0) != (q[2] <= 0)) {
            const double t = p[2] / (p[2] - q[2]);
            // The crossing vertex lies exactly on z = 0, where the projection factor is 256/-128 =
            // -2.
            kept.push_back({p[0] + (q[0] - p[0]) * t, p[1] + (q[1] - p[1]) * t, 0.0});
        }
    }
    Polygon out;
    for (const auto& p : kept) out.push_back({p[0] * 256.0 / (p[2] - 128.0) + cx, p[1] * 256.0 / (p[2] - 128.0) + cy});
    return out;
}

// Works only inside the frame window. The record address read at kCurrentPolygonLink keys the
// buffer and clipper flag, and a later call for the same record overwrites the earlier entry.
void observe_clipper(NearCheck& state, guestview::ReadableRanges& ranges, uint64_t frame, uint8_t far_clipper, uint32_t buffer) {
    if (frame < state.config.first || frame > state.config.last) return;
    const auto at = ranges.view().link_to_host(kCurrentPolygonLink);
    if (!at) return;
    const auto record = ranges.read_u32(*at);
    if (!record) return;
    state.observations[*record] = {buffer, far_clipper};
}

namespace {

// Every skip is counted, but only the first kMaxNotes texts are kept and logged.
void note(NearCheck& state, sink::Sink& log, std::string text) {
    ++state.skipped;
    if (state.notes.size() >= kMaxNotes) return;
    if (log.enabled(sink::Debug)) log.write(sink::Debug, fmt::format("near check: skipped: {}", text));
    state.notes.push_back(std::move(text));
}

template <typename T>
std::optional<T> link_value(guestview::ReadableRanges& r, uint32_t link, uint32_t offset = 0) {
    const auto host = r.view().link_to_host(link);
    if (!host) return std::nullopt;
    return r.read_value<T>(*host + offset);
}

// The shape's name: up to 12 bytes before a NUL, as UTF-8 with each invalid byte replaced by
// U+FFFD.
std::string shape_name(guestview::ReadableRanges& r, uint32_t at) {
    std::string bytes;
    for (uint32_t i = 0; i < 12; ++i) {
        const auto c = r.read_u8(at + i);
        // Stops at a NUL, at an unreadable byte, or after 12 bytes, whichever comes first.
        if (!c || *c == 0) break;
        bytes += static_cast<char>(*c);
    }
    return utf8_lossy(bytes);
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<uint8_t>(s[i]);
        // Lead bytes C0, C1 and F5..FF get length 0 and are replaced, because they can only begin
        // overlong or out-of-range forms.
        size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<uint8_t>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            if (k == 1) {  // overlong, surrogate and beyond-U+10FFFF forms
                ok = ok && !(b == 0xE0 && c < 0xA0) && !(b == 0xED && c > 0x9F) && !(b == 0xF0 && c < 0x90) &&
                     !(b == 0xF4 && c > 0x8F);
            }
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

namespace {

// (p - e) · normal < 0, exactly when the 64-bit sums fit, else in long double.
bool back_facing(const std::array<int16_t, 3>& p, const std::array<int32_t, 3>& e, const std::array<int32_t, 3>& normal) {
    // The dot product is computed exactly in 64 bits. If any product or partial sum overflows, the
    // whole sum is redone in long double.
    int64_t sum = 0;
    bool exact = true;
    for (int i = 0; i < 3; ++i) {
        int64_t term = 0;
        if (__builtin_mul_overflow(int64_t{p[i]} - e[i], int64_t{normal[i]}, &term) || __builtin_add_overflow(sum, term, &sum)) {
            exact = false;
            break;
        }
    }
    if (exact) return sum < 0;
    long double s = 0;
    for (int i = 0; i < 3; ++i) s += (static_cast<long double>(p[i]) - e[i]) * normal[i];
    return s < 0;
}

// Lists the z of each engine view vertex, e.g. "[-5, 12, 3]".
std::string z_list(const std::vector<std::array<int32_t, 3>>& g) {
    std::string out = "[";
    for (size_t i = 0; i < g.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", g[i][2]);
    return out + "]";
}

}  // namespace

void check_list(NearCheck& state, guestview::ReadableRanges& ranges, sink::Sink& log, uint64_t n, uint32_t list) {
    // 1. The main draw list only.
    const auto main_list = ranges.view().link_to_host(kMainListLink);
    // Only the main draw list is checked; any other list returns before state is touched.
    if (!main_list || list != *main_list) return;
    // 2-3. The frame window.
    if (n > state.config.last) {
        if (state.pending != 0 && state.skipped > 0 && log.enabled(sink::Info)) {
            log.write(sink::Info, fmt::format("near check: {} parts or polygons skipped on unreadable or out-of-range game data",
                                              state.skipped));
        }
        write_summary(state, log);
        state.pending = 0;
        state.observations.clear();
        return;
    }
    if (n < state.config.first) return;
    // 4. A new frame.
    if (n != state.pending) {
        write_summary(state, log);
        state.pending = n;
    }
    const bool dump = std::find(state.config.dumps.begin(), state.config.dumps.end(), n) != state.config.dumps.end();
    // 5-13, then 14: the observations belong to this list whatever happens.
    struct Clear {
        NearCheck& s;
        ~Clear() { s.observations.clear(); }
    } clear{state};

    const auto mirror = link_value<uint8_t>(ranges, kMirrorFlagLink);
    // Returns without a note when the flag is unreadable or bit 0 is set.
    if (!mirror || (*mirror & 1)) return;
    const auto camera = link_value<uint32_t>(ranges, kCameraPointerLink);
    const auto slot0 = link_value<uint32_t>(ranges, kViewSlot0Link);
    // Slot 0 must be at least 0x10000 and the camera pointer must equal slot 0 plus 0xA64;
    // otherwise the list is left unchecked and no note is taken.
    if (!camera || !slot0 || *slot0 < 0x10000 || *camera != *slot0 + 0xA64u) return;
    if (!ranges.in_one_region(*camera, 0x18)) return;
    const auto object_word = link_value<uint32_t>(ranges, kObjectLink);
    const auto model = link_value<uint32_t>(ranges, kModelLink);
    const auto part_record = link_value<uint32_t>(ranges, kPartRecordLink);
    const auto shape = link_value<uint32_t>(ranges, kShapeLink);
    // Unreadable engine pointers are counted as a skip. The tests that follow return without a
    // note.
    if (!object_word || !model || !part_record || !shape) return note(state, log, "engine pointers unreadable");
    if (*object_word & 0x40000000u) return;
    const uint32_t object = *object_word;
    if (!ranges.covers(object, 0x20) || !ranges.covers(*model, 200) || !ranges.covers(*part_record, 0x150) ||
        !ranges.covers(*shape, 0x70)) {
        return;
    }
    if (ranges.read_i32(*model + 0x10).value_or(0) >= 0) return;
    const uint32_t flags = ranges.read_u32(object + 4).value_or(0);
    if (flags & 0x8000u) return;
    // 6. The path.
    const auto far_value = link_value<int32_t>(ranges, kFarLink);
    const auto a_ptr = ranges.read_u32(*part_record);
    const auto a = a_ptr ? ranges.read_i32(*a_ptr) : std::nullopt;
    const auto b = ranges.read_i32(*part_record + 0x144);
    if (!far_value || !a || !b) return note(state, log, "path values unreadable");
    // Near when a + b >= -8; otherwise Far when b - a <= far; otherwise Plain, with the sums done
    // in 64 bits. E.g. a=-100, b=50: the sum -50 is below -8, and b - a = 150 gives Far when far
    // is 200, Plain when far is 100.
    const ClipPath path = int64_t{*a} + *b >= -8 ? ClipPath::Near : int64_t{*b} - *a <= *far_value ? ClipPath::Far : ClipPath::Plain;
    ++state.counters.parts[static_cast<size_t>(path)];
    // Every part is counted by path, but only Near parts, or any part in a dump frame, are
    // examined further.
    if (path != ClipPath::Near && !dump) return;
    // 7. The float transform of the part.
    std::array<int32_t, 6> cam{}, obj{};
    if (!ranges.read(*camera, std::as_writable_bytes(std::span(cam))) ||
        !ranges.read(object + 8, std::as_writable_bytes(std::span(obj)))) {
        return note(state, log, "camera or object unreadable");
    }
    const auto part_index = link_value<uint32_t>(ranges, kPartIndexLink);
    const auto table = ranges.view().link_to_host(kPartTableLink);
    // Bounding the index below 2^24 keeps 4*index within 32 bits.
    const auto slot16 = part_index && table && *part_index < (1u << 24) ? ranges.read_u16(*table + 4 * *part_index) : std::nullopt;
    if (!slot16 || *slot16 > kMaxSlot) return note(state, log, "part slot outside the model's part offsets");
    const uint32_t slot = *slot16;
    const auto entry_offset = ranges.read_u32(*model + 0x18 + 4 * slot);
    // The entry offset is at model+0x18+4*slot, and the part data offset lies 0xC into that entry;
    // both are relative to the model.
    const auto data_offset = entry_offset ? ranges.read_u32(*model + *entry_offset + 0xC) : std::nullopt;
    std::array<int32_t, 7> part{};
    if (!data_offset || !ranges.read(*model + *data_offset, std::as_writable_bytes(std::span(part)))) {
        return note(state, log, fmt::format("part data of slot {} unreadable", slot));
    }
    // The part's rotation comes from part[1..3], and part[4..6] become entries 9..11 of the
    // affine; part[0] is not read.
    transforms::Affine part_t = transforms::float_rotation(part[1], part[2], part[3]);
    for (int i = 0; i < 3; ++i) part_t[9 + i] = part[4 + i];
    // The view transform built from cam[3..5] and cam[0..2] is composed with the model transform
    // built from obj[0..2], obj[3..5] and the part transform, giving the part-to-view float
    // matrix.
    const transforms::Affine m = transforms::affine_compose(
        transforms::view_from_angles({double(cam[3]), double(cam[4]), double(cam[5])}, {double(cam[0]), double(cam[1]), double(cam[2])}),
        transforms::model_affine({double(obj[0]), double(obj[1]), double(obj[2])}, {double(obj[3]), double(obj[4]), double(obj[5])}, part_t));
    const auto cx_word = link_value<int32_t>(ranges, kCentreXLink);
    const auto cy = link_value<int32_t>(ranges, kCentreYLink);
    const auto width = link_value<int32_t>(ranges, kWidthLink), height = link_value<int32_t>(ranges, kHeightLink);
    if (!cx_word || !cy || !width || !height) return note(state, log, "view constants unreadable");
    // The x centre is the signed high half of its word; e.g. 0x00A00000 gives 160, while y is
    // taken as the whole word.
    const double cx = static_cast<int16_t>(static_cast<uint32_t>(*cx_word) >> 16);
    const std::string name = shape_name(ranges, *shape + 0x68);
    // 8. The engine's sets.
    std::unordered_set<uint32_t> listed;
    std::unordered_map<uint32_t, Observation> clipped;
    // Walks 8-byte (tag, record) entries until 16384 entries, a 0xFFFFFFFF tag or an unreadable
    // word. A tag with a zero low nibble marks the record as listed. Any other tag counts as
    // clipped only when observe_clipper recorded that record.
    for (uint32_t i = 0; i < 16384; ++i) {
        const auto tag = ranges.read_u32(*main_list + 8 * i);
        const auto record = ranges.read_u32(*main_list + 8 * i + 4);
        if (!tag || *tag == 0xFFFFFFFFu || !record) break;
        if ((*tag & 0xF) == 0) {
            listed.insert(*record);
        } else if (const auto it = state.observations.find(*record); it != state.observations.end()) {
            clipped.emplace(*record, it->second);
        }
    }
    // 9. The cull point.
    std::array<int32_t, 3> e{};
    {
        // Each path has its own cull point, whose x, y and z are read as int32 at 6-byte strides.
        const uint32_t link = kCullPointLinks[static_cast<size_t>(path)];
        for (int i = 0; i < 3; ++i) {
            const auto v = link_value<int32_t>(ranges, link + 6 * i);
            if (!v) return note(state, log, "cull point unreadable");
            e[i] = *v;
        }
    }
    auto& c = state.counters;
    // For Near parts, the transformed cull point's z feeds the sum, minimum and maximum; the first
    // sample sets both bounds.
    if (path == ClipPath::Near) {
        const auto p = transforms::affine_apply(m, {double(e[0]), double(e[1]), double(e[2])});
        c.cull_z_sum += p[2];
        if (c.cull_count == 0) {
            c.cull_z_min = c.cull_z_max = p[2];
        } else {
            if (p[2] < c.cull_z_min) c.cull_z_min = p[2];
            if (p[2] > c.cull_z_max) c.cull_z_max = p[2];
        }
        ++c.cull_count;
        transforms::feed_max(c.cull_xy_max, std::max(std::abs(p[0]), std::abs(p[1])));
    }
    // 10. The vertex count.
    const auto vertices = link_value<uint32_t>(ranges, kVertexListLink);
    if (!vertices) return note(state, log, "vertex list unreadable");
    uint32_t vcount = 0;
    // Vertices are 6-byte entries; the count ends at x == 0x7FFF, at an unreadable word, or at
    // 65536.
    while (vcount < 65536) {
        const auto x = ranges.read_i16(*vertices + 6 * vcount);
        if (!x || *x == 0x7FFF) break;
        ++vcount;
    }
    // 11. The polygon records.
    std::vector<uint32_t> records;
    // There are up to 16 offset lists at shape+0x28. Each is a run of int16 offsets from the
    // shape, ending at a value below 1, and zero list offsets are skipped.
    for (uint32_t l = 0; l < 16; ++l) {
        const uint32_t offset = ranges.read_u32(*shape + 0x28 + 4 * l).value_or(0);
        if (offset == 0) continue;
        for (uint32_t i = 0; i < 65536; ++i) {
            const auto v = ranges.read_i16(*shape + offset + 2 * i);
            if (!v || *v < 1) break;
            records.push_back(*shape + static_cast<uint32_t>(*v));
        }
    }
    // The same record can appear in several lists; sorting and dedup make each one checked once.
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
    const auto view_vertices = ranges.view().link_to_host(kViewVerticesLink);
    const auto screen_words = ranges.view().link_to_host(kScreenWordsLink);
    const auto side_table = ranges.view().link_to_host(kSideTableLink);
    const auto materials = ranges.read_u32(*model + 0xB4);
    if (!view_vertices || !screen_words || !side_table) return note(state, log, "engine arrays unreadable");
    // 12. Each polygon.
    for (const uint32_t record : records) {
        if (!ranges.covers(record, 0x24)) {
            note(state, log, fmt::format("polygon record {:#x} unreadable", record));
            continue;
        }
        // Only triangles and quads are checked; other counts are noted and skipped.
        const uint32_t count = ranges.read_u16(record + 6).value_or(0);
        if (count != 3 && count != 4) {
            note(state, log, fmt::format("polygon record {:#x} has {} vertices", record, count));
            continue;
        }
        std::array<uint16_t, 4> offsets{};
        std::array<int32_t, 3> normal{};
        (void)ranges.read(record + 8, std::as_writable_bytes(std::span(offsets.data(), count)));
        (void)ranges.read(record + 0x14, std::as_writable_bytes(std::span(normal)));
        const int32_t d = ranges.read_i32(record + 0x20).value_or(0);
        bool bad = false;
        std::vector<std::array<int16_t, 3>> pm;
        std::vector<std::array<int32_t, 3>> g;
        std::vector<uint32_t> w;
        std::vector<std::array<double, 3>> pf;
        for (uint32_t i = 0; i < count && !bad; ++i) {
            const uint32_t o = offsets[i];
            std::array<int16_t, 3> mv{};
            std::array<int32_t, 3> gv{};
            const auto word = ranges.read_u32(*screen_words + o);
            // An offset must be a multiple of 6 below 6*vcount. Its engine view vertex (three
            // int32) is at twice the offset, and its screen word is at the offset itself.
            if (o % 6 != 0 || o >= 6 * vcount || !ranges.read(*vertices + o, std::as_writable_bytes(std::span(mv))) ||
                !ranges.read(*view_vertices + 2 * o, std::as_writable_bytes(std::span(gv))) || !word) {
                bad = true;
                break;
            }
            pm.push_back(mv);
            g.push_back(gv);
            w.push_back(*word);
            pf.push_back(transforms::affine_apply(m, {double(mv[0]), double(mv[1]), double(mv[2])}));
        }
        if (bad) {
            note(state, log, fmt::format("polygon record {:#x} has a bad vertex offset", record));
            continue;
        }
        // Back-facing is tested on the first model vertex against the cull point and the record's
        // normal.
        const bool back = back_facing(pm[0], e, normal);
        // The side test on the game's view vertices.
        bool side = false;
        // For x and then y, four corners are visited; a triangle repeats its first vertex. Each
        // vertex with z below d looks up side_table + 4*(z - d), and side turns true once d plus
        // that entry reaches |x| or |y|. E.g. z=90, d=100 gives k=-10 and reads side_table - 40.
        for (int axis = 0; axis < 2 && !side; ++axis) {
            for (uint32_t j = 0; j < 4 && !side; ++j) {
                const auto& v = g[j % count];
                const int64_t k = int64_t{v[2]} - d;
                if (k >= 0) continue;
                const int64_t address = int64_t{*side_table} + 4 * k;
                // Computed addresses below 0x10000 are treated as unreadable and noted.
                const auto entry = address >= 0x10000 ? ranges.read_i32(static_cast<uint32_t>(address)) : std::nullopt;
                if (!entry) {
                    note(state, log, fmt::format("side table index {} unreadable", k));
                    continue;
                }
                if (int64_t{d} + *entry >= std::abs(int64_t{v[axis]})) side = true;
            }
        }
        // Decisions.
        const auto in_clipped = clipped.find(record);
        // The engine decision follows the evidence. Listed means Kept, clipped-and-observed means
        // Clipped, and observed but not in the list means ClipRejected. Otherwise the polygon was
        // dropped, and the reason is inferred from back, path and side.
        ClipDecision engine;
        if (listed.contains(record)) {
            engine = ClipDecision::Kept;
        } else if (in_clipped != clipped.end()) {
            engine = ClipDecision::Clipped;
        } else if (state.observations.contains(record)) {
            engine = ClipDecision::ClipRejected;
        } else if (back) {
            engine = ClipDecision::Back;
        } else if (path != ClipPath::Near) {
            engine = ClipDecision::Behind;
        } else {
            engine = side ? ClipDecision::Behind : ClipDecision::Side;
        }
        ClipDecision predicted;
        // The prediction gives Back for back faces and Kept on Plain. Far copies the engine, so
        // there it differs only through back. Near without side gives Side. Near with side counts
        // vertices with z >= 0: none gives Kept, all give Behind, and some give Clipped, or
        // ClipRejected when the engine rejected.
        if (back) {
            predicted = ClipDecision::Back;
        } else if (path == ClipPath::Plain) {
            predicted = ClipDecision::Kept;
        } else if (path == ClipPath::Far) {
            predicted = engine;
        } else if (!side) {
            predicted = ClipDecision::Side;
        } else {
            const size_t ahead = std::count_if(g.begin(), g.end(), [](const auto& v) { return v[2] >= 0; });
            predicted = ahead == 0                           ? ClipDecision::Kept
                        : ahead == g.size()                  ? ClipDecision::Behind
                        : engine == ClipDecision::ClipRejected ? ClipDecision::ClipRejected
                                                              : ClipDecision::Clipped;
        }
        if (predicted != engine) {
            ++c.mispredicted;
            // Every mismatch is counted, but only the first kMaxMessages are described.
            if (state.messages.size() < kMaxMessages) {
                state.messages.push_back(fmt::format("{} record {:#x}: engine {}, predicted {} (path {}, z {})", name, record,
                                                     decision_name(engine), decision_name(predicted), path_name(path),
                                                     z_list(g)));
            }
        }
        if (path == ClipPath::Near) ++c.decisions[static_cast<size_t>(engine)];
        // The game's polygon.
        const auto screen_point = [](uint32_t word) {
            // A screen word holds the signed high half as x and the signed low half as y; e.g.
            // 0x00A0FFF6 gives (160, -10).
            return Point{double(static_cast<int32_t>(word) >> 16), double(static_cast<int16_t>(word & 0xFFFF))};
        };
        Polygon game;
        // Kept uses the screen words of the record's vertices. Clipped reads nv 16-byte vertices
        // from the clipper buffer, with the count at +4 and the first word at +16, and any
        // unreadable vertex empties the polygon. Every other decision leaves game empty with area
        // 0.
        if (engine == ClipDecision::Kept) {
            for (uint32_t word : w) game.push_back(screen_point(word));
        } else if (engine == ClipDecision::Clipped) {
            const uint32_t buffer = in_clipped->second.buffer;
            const auto nv = ranges.read_u8(buffer + 4);
            if (!nv || *nv > kMaxClippedVertices) {
                note(state, log, fmt::format("clipper buffer {:#x} has a bad vertex count", buffer));
            } else {
                for (uint32_t i = 0; i < *nv; ++i) {
                    const auto word = ranges.read_u32(buffer + 16 + 16 * i);
                    if (!word) {
                        note(state, log, fmt::format("clipper buffer {:#x} unreadable", buffer));
                        game.clear();
                        break;
                    }
                    game.push_back(screen_point(*word));
                }
            }
        }
        // Overflow scan.
        bool marked = false;
        for (size_t i = 0; i < g.size(); ++i) {
            // Only vertices with z <= 0 are scanned. The unprojected marker counts as x overflow,
            // and a screen y more than 1000 from the reprojected y counts as wrap.
            if (g[i][2] > 0) continue;
            if (w[i] == kUnprojected) {
                ++c.overflow_x;
                marked = true;
            } else if (std::abs(g[i][1] * 256.0 / (g[i][2] - 128.0) + *cy - static_cast<int16_t>(w[i] & 0xFFFF)) > 1000) {
                ++c.wrap_y;
                marked = true;
            }
        }
        // The native polygon.
        const std::array<double, 3> ea{pf[1][0] - pf[0][0], pf[1][1] - pf[0][1], pf[1][2] - pf[0][2]};
        const std::array<double, 3> eb{pf[2][0] - pf[0][0], pf[2][1] - pf[0][1], pf[2][2] - pf[0][2]};
        const std::array<double, 3> cross{ea[1] * eb[2] - ea[2] * eb[1], ea[2] * eb[0] - ea[0] * eb[2], ea[0] * eb[1] - ea[1] * eb[0]};
        // Front means the normal of the first three float vertices points toward (0, 0, 128), i.e.
        // dot(cross, (0,0,128) - v0) > 0. A non-front polygon gets an empty native outline.
        const bool front = cross[0] * -pf[0][0] + cross[1] * -pf[0][1] + cross[2] * (128.0 - pf[0][2]) > 0;
        const Polygon native = clip_to_screen(front ? project_near(pf, cx, *cy) : Polygon{}, *width, *height);
        const Polygon game_clipped = clip_to_screen(game, *width, *height);
        const double native_area = std::abs(signed_area(native)), game_area = std::abs(signed_area(game_clipped));
        const double overlap = overlap_area(native, game_clipped);
        c.native_area += native_area;
        c.game_area += game_area;
        c.overlap += overlap;
        // Area seen only natively or only in the game is filed under the engine decision.
        c.native_only[static_cast<size_t>(engine)] += native_area - overlap;
        c.game_only[static_cast<size_t>(engine)] += game_area - overlap;
        // Overflow polygons are counted only when drawn as Kept or Clipped, along with their
        // game-only area.
        if (marked && (engine == ClipDecision::Kept || engine == ClipDecision::Clipped)) {
            ++c.overflow_polys;
            c.overflow_game_only += game_area - overlap;
        }
        // Counts polygons that have native area and any float vertex at z >= 128.
        if (native_area != 0 && std::any_of(pf.begin(), pf.end(), [](const auto& p) { return p[2] >= 128; })) {
            ++c.behind_eye;
            c.behind_eye_area += native_area;
        }
        // In a dump frame, rows are written for every Near polygon and for other polygons whose
        // game-only or native-only area exceeds 20; the header is added once.
        if (dump && (std::abs(game_area - overlap) > 20 || std::abs(native_area - overlap) > 20 || path == ClipPath::Near)) {
            if (state.dump.empty()) state.dump = kDumpHeader;
            DumpRow row;
            row.frame = n;
            row.object = *object_word;
            row.name = name;
            row.slot = slot;
            row.path = path;
            row.record = record;
            const auto mat_offset = ranges.read_i16(record + 4);
            // The material comes from the int16 at record+4, sign-extended and added to the
            // model's material table pointer; it is 0 when any read fails.
            row.material = materials && mat_offset
                               ? ranges.read_u32(static_cast<uint32_t>(*materials + static_cast<uint32_t>(int32_t{*mat_offset}))).value_or(0)
                               : 0;
            row.n = count;
            row.d = d;
            row.decision = engine;
            row.back = back;
            row.front = front;
            row.native_area = native_area;
            row.game_area = game_area;
            row.overlap = overlap;
            row.engine_view = g;
            row.packed = w;
            row.float_view = pf;
            row.native_poly = native;
            row.game_poly = game_clipped;
            state.dump += dump_row(row);
        }
    }
}

}  // namespace qv::nearcheck
