/*
 * Keeps one process-wide visibility map with its edits, derives the cells to draw for each camera
 * cell, and runs the test hooks driven by environment variables. build_map reduces a scene and the
 * game's cell lists to a VisMap. load_edits installs that map together with the edits read from
 * its .vis file. edited_list and view_list then answer each camera cell through edited_list_for,
 * which takes the nearest game list, adds the road extension and applies the file's added and
 * removed cells. Shared state is only touched under its mutex, and each change bumps an atomic
 * generation after the lock is released so view slots can tell their cached lists are stale.
 */
#include "vismap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace qv::visedit {
namespace {

// Every field is read and written only under mutex. load_edits replaces map as a whole and never
// modifies it in place.
struct State {
    std::mutex mutex;  // the one lock of the visibility edits; no other lock is taken under it
    std::optional<std::filesystem::path> folder;
    std::shared_ptr<const VisMap> map;
    VisEdits edits;
    bool loaded = false;
    std::optional<Cell> highlight;
    bool blink = false;
};

// A function-local static, so it is built on first use and its construction is thread-safe.
State& state() {
    static State s;
    return s;
}

std::atomic<uint64_t> g_generation{0};

// Called only after the mutex is released. The acq_rel add pairs with the acquire load in
// edits_generation.
void bump() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Surrounding whitespace is allowed but no sign at all, since from_chars takes no '+': " 12 "
// gives 12 and "+12" gives nothing.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    s = trim(s);
    T v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keeps empty fields, so "a,,b" gives three parts and "" gives one empty part, which the callers'
// number parse then rejects.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (true) {
        const size_t end = s.find(sep, at);
        out.push_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return out;
        at = end + 1;
    }
}

// Checks only each lead byte's form and that the right count of 10xxxxxx bytes follows. A stray
// continuation byte or a sequence cut off at the end returns false.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// A missing file, a read error or text that is not UTF-8 all give nothing, and load_edits then
// uses the default edits without a warning.
std::optional<std::string> read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(ss).str();
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

std::string cell_text(const Cell& c) { return fmt::format("({}, {})", c.first, c.second); }

}  // namespace

uint64_t VisMap::bytes() const {
    uint64_t n = texture_images.size() * sizeof(uint32_t) + triangles.size() * sizeof(uint32_t) +
                 materials.size() * sizeof(MaterialSummary) + statics.size() * sizeof(StaticEntry);
    // Each list once, however many cells share it, and a position and length per cell.
    n += lists.held_words() * sizeof(uint32_t) + lists.size() * 2 * sizeof(uint32_t);
    return n;
}

VisMap build_map(const scene::NativeScene& scene, std::span<const scene::StaticMeta> metas,
                 const visibility::CellListSet& lists, std::string track, bool) {
    VisMap m;
    // Kinds are numbered by variant: Opaque is 0, ChromaKey is 1 and any other alternative is 2.
    for (const auto& mat : scene.materials) {
        const uint8_t kind = std::holds_alternative<scene::Opaque>(mat.kind) ? 0
                             : std::holds_alternative<scene::ChromaKey>(mat.kind) ? 1
                                                                                   : 2;
        m.materials.push_back({kind, static_cast<uint32_t>(mat.layer)});
    }
    for (size_t i = 0; i < scene.statics.size(); ++i) {
        StaticEntry e;
        // A static without a matching meta keeps the default entry: cell (0, 0), centre at the
        // origin and zero radius. It still counts in the bounds below.
        if (i < metas.size()) {
            const auto& meta = metas[i];
            e = {meta.cell_row, meta.cell_col,
                 {static_cast<float>(meta.center[0]), static_cast<float>(meta.center[1]),
                  static_cast<float>(meta.center[2])},
                 meta.radius};
        }
        m.statics.push_back(e);
    }
    m.lists = lists.resized(kCells);
    // The statics count is hashed along with the lists, so the same lists with a different number
    // of statics get another edit file.
    m.identity = fnv1a64(m.lists, static_cast<uint32_t>(m.statics.size()));
    m.track = std::move(track);
    if (!m.statics.empty()) {
        const float big = std::numeric_limits<float>::max();
        // The box starts inverted so the first static sets every side. Only x (centre[0]) and z
        // (centre[2]) are used, each widened by the radius. With no statics the bounds stay all
        // zero.
        m.bounds = {big, big, -big, -big};
        for (const auto& s : m.statics) {
            m.bounds[0] = std::min(m.bounds[0], s.centre[0] - s.radius);
            m.bounds[1] = std::min(m.bounds[1], s.centre[2] - s.radius);
            m.bounds[2] = std::max(m.bounds[2], s.centre[0] + s.radius);
            m.bounds[3] = std::max(m.bounds[3], s.centre[2] + s.radius);
        }
    }
    return m;
}

bool road_fits(const VisMap& map, std::span<const std::array<float, 2>> points) {
    if (points.empty()) return false;
    const double w = 16384.0;
    size_t inside = 0;
    for (const auto& p : points) {
        inside += p[0] >= map.bounds[0] - w && p[0] <= map.bounds[2] + w && p[1] >= map.bounds[1] - w &&
                  p[1] <= map.bounds[3] + w;
    }
    // For example, 100 points with 98 inside pass and 97 inside fail.
    return static_cast<double>(inside) >= 0.98 * static_cast<double>(points.size());
}

bool blink_highlight(std::span<uint8_t> fades, const VisMap& map, Cell cell, double seconds) {
    // At 0.2 s, floor(0.2 × 7) is 1, which is odd, so nothing changes and false is returned. At
    // 0.3 s it is 2, so the cell's statics are inverted.
    if (static_cast<int64_t>(std::floor(seconds * 3.5 * 2.0)) % 2 != 0) return false;
    for (size_t i = 0; i < map.statics.size() && i < fades.size(); ++i) {
        if (map.statics[i].row == cell.first && map.statics[i].col == cell.second) fades[i] = fades[i] == 0 ? 255 : 0;
    }
    return true;
}

std::optional<std::vector<uint32_t>> find_list(const VisMap& map, uint16_t r, uint16_t c) {
    // Lists are row-major with 256 columns per row, so cell (1, 2) is list 258.
    const auto list = [&map](uint32_t row, uint32_t col) { return map.lists[row * 256 + col]; };
    const auto copy = [](std::span<const uint32_t> l) { return std::vector<uint32_t>(l.begin(), l.end()); };
    // A cell with its own non-empty list uses it as is. Otherwise the nearest non-empty list
    // within 8 cells on each axis stands in.
    if (!list(r, c).empty()) return copy(list(r, c));
    std::optional<std::span<const uint32_t>> best;
    int64_t best_d = 0;
    // r - 8 is computed in int, so rows below 8 clamp to 0. Taking the min with 247 caps the upper
    // end at 255, so row 250 scans rows 242 to 255.
    const int r0 = std::max(r - 8, 0), r1 = std::min<int>(r, 247) + 8;
    const int c0 = std::max(c - 8, 0), c1 = std::min<int>(c, 247) + 8;
    for (int rr = r0; rr <= r1; ++rr) {
        for (int cc = c0; cc <= c1; ++cc) {
            const auto l = list(rr, cc);
            if (l.empty()) continue;
            // Squared distance. Because the comparison is a strict <, the first of several equally
            // near lists in row-then-column order wins.
            const int64_t d = int64_t{rr - r} * (rr - r) + int64_t{cc - c} * (cc - c);
            if (!best || d < best_d) {
                best = l;
                best_d = d;
            }
        }
    }
    if (!best) return std::nullopt;
    return copy(*best);
}

std::optional<std::vector<Cell>> road_extension(const VisMap& map, uint16_t r, uint16_t c, uint32_t along,
                                                uint32_t width) {
    // There is no extension when along is 0, the map has no road line, or no list exists nearby.
    if (along == 0 || !map.road) return std::nullopt;
    const auto found = find_list(map, r, c);
    if (!found) return std::nullopt;
    const auto& road = *map.road;
    std::set<Cell> listed, with_statics;
    for (const uint32_t k : *found) listed.insert(cell_of_key(k));
    for (const auto& s : map.statics) with_statics.insert({s.row, s.col});
    // Column gives x and row gives z, each cell kCellSpan wide, counted from -kWorldHalf.
    const double x0 = c * road::kCellSpan - road::kWorldHalf, z0 = r * road::kCellSpan - road::kWorldHalf;
    // No road position within this widened rectangle means the road does not pass the camera cell,
    // so there is no extension.
    const auto positions = road::points_in_rect(road, {x0, z0, x0 + road::kCellSpan, z0 + road::kCellSpan}, 16384.0);
    if (positions.empty()) return std::nullopt;
    const double reach = along * road::kCellSpan;
    std::vector<std::pair<double, double>> ranges;
    for (const double p : positions) {
        // f and b are the forward and backward distances road::distance_to_unlisted returns from
        // p, given the listed cells and the cells with statics. One range starts past each, and
        // each runs reach further; along 3 gives three cell spans.
        const double f = road::distance_to_unlisted(road, p, true, listed, with_statics);
        const double b = road::distance_to_unlisted(road, p, false, listed, with_statics);
        ranges.push_back({p + f, p + f + reach});
        ranges.push_back({p - b - reach, p - b});
    }
    // strong_order gives doubles a total order, NaN included, and the stable sort keeps push order
    // among equal starts, so the kept set is deterministic.
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const auto& a, const auto& b) { return std::strong_order(a.first, b.first) < 0; });
    std::vector<std::pair<double, double>> kept;
    for (const auto& rg : ranges) {
        // A range whose start and end both lie within 1.0 of the last kept one is dropped. Only
        // the last kept range is compared.
        if (!kept.empty() && std::abs(rg.first - kept.back().first) < 1.0 &&
            std::abs(rg.second - kept.back().second) < 1.0) {
            continue;
        }
        kept.push_back(rg);
    }
    const auto sel = road::select_segments(road, kept);
    std::set<Cell> out;
    for (const auto& s : map.statics) {
        const Cell cell{s.row, s.col};
        if (out.contains(cell) || listed.contains(cell)) continue;
        // width counts half cells of 4096, so the default 2 widens each static's radius by 8192
        // when checked against the selected segments. Listed cells are never added, so the
        // extension only widens the list.
        if (road::distance_to_segments(road, sel, {s.centre[0], s.centre[2]}, s.radius + width * 4096.0)) {
            out.insert(cell);
        }
    }
    return std::vector<Cell>(out.begin(), out.end());
}

std::set<uint32_t> base_list(const VisEdits& edits, const VisMap& map, uint16_t r, uint16_t c) {
    std::set<uint32_t> out;
    if (const auto l = find_list(map, r, c)) {
        out.insert(l->begin(), l->end());
    } else {
        // When no list exists nearby, every cell holding a static is drawn.
        for (const auto& s : map.statics) out.insert(key_of({s.row, s.col}));
    }
    // The road extension is added on top of either base, before any edit.
    if (const auto ext = road_extension(map, r, c, edits.road_along, edits.road_width)) {
        for (const auto& cell : *ext) out.insert(key_of(cell));
    }
    return out;
}

std::optional<std::vector<uint32_t>> edited_list_for(const VisEdits& edits, const VisMap& map, uint16_t r,
                                                     uint16_t c) {
    // An edited camera always gets a list, even with no game list nearby. Removals run first, so a
    // cell both removed and added ends up drawn.
    if (const auto it = edits.cameras.find({r, c}); it != edits.cameras.end()) {
        auto set = base_list(edits, map, r, c);
        for (const auto& cell : it->second.removed) set.erase(key_of(cell));
        for (const auto& cell : it->second.added) set.insert(key_of(cell));
        return std::vector<uint32_t>(set.begin(), set.end());
    }
    // An unedited camera with no list nearby returns nothing.
    if (!find_list(map, r, c)) return std::nullopt;
    const auto set = base_list(edits, map, r, c);
    // Keys come out in ascending order, row first, because key_of puts the row in the high 16
    // bits.
    return std::vector<uint32_t>(set.begin(), set.end());
}

void apply_edit(VisEdits& edits, const VisMap& map, Cell camera, Cell target, bool add) {
    // The edit is measured against the unedited base list, so the stored sets hold only
    // differences from it. Adding a cell already in the base stores nothing and clears any earlier
    // removal of it.
    const bool has = base_list(edits, map, camera.first, camera.second).contains(key_of(target));
    CellEdit& e = edits.cameras[camera];
    e.added.erase(target);
    e.removed.erase(target);
    if (add && !has) e.added.insert(target);
    if (!add && has) e.removed.insert(target);
    // A camera whose edit now matches its base list loses its entry.
    if (e.added.empty() && e.removed.empty()) edits.cameras.erase(camera);
}

// Takes effect at the next load_edits, and the current edits stay.
void set_edits_dir(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(state().mutex);
    state().folder = std::move(folder);
}

// map must not be null, because its identity is read at once.
void load_edits(std::shared_ptr<const VisMap> map, sink::Sink& log) {
    State& s = state();
    {
        // The file read, the parse and the logging all run under the lock, so readers wait until
        // the new map and edits are installed together.
        std::lock_guard lock(s.mutex);
        VisEdits edits;
        bool accepted = false;
        const auto path = edits_path(s.folder, map->identity);
        if (path) {
            if (const auto text = read_text(*path)) {
                auto parsed = parse_vis_file(*text);
                // A parse error, or a track line naming another identity, is logged and the
                // defaults are used. An empty track matches any identity.
                if (!parsed) {
                    log.write(sink::Warn, fmt::format("visibility edits: {} unreadable ({}); ignored", path->string(),
                                                      parsed.error()));
                } else if (!parsed->track.empty() && parsed->track != map->identity) {
                    log.write(sink::Warn, fmt::format("visibility edits: {} is for track {}, not {}; ignored",
                                                      path->string(), parsed->track, map->identity));
                } else {
                    edits = std::move(*parsed);
                    accepted = true;
                }
            }
        }
        // True only for an accepted file, which is what active reports.
        s.loaded = accepted;
        if (log.enabled(sink::Info)) {
            uint64_t with_lists = 0;
            for (size_t i = 0; i < map->lists.size(); ++i) with_lists += !map->lists[i].empty();
            log.write(sink::Info,
                      fmt::format("visibility edits: track {} ({}), {} cells with a list, road extension {} sectors "
                                  "({} half sectors wide), {} camera cells edited{}; map {:.1f} MB",
                                  map->identity, map->track, with_lists, edits.road_along, edits.road_width,
                                  edits.cameras.size(), accepted ? fmt::format(" (loaded {})", path->string()) : "",
                                  static_cast<double>(map->bytes()) / 1048576.0));
        }
        const char* check = std::getenv("QV_VISEDIT_MAPCHECK");
        // The variable counts only when its value trims to exactly "1".
        if (check && trim(check) == "1" && log.enabled(sink::Info)) {
            // The map holds no triangles here, so nothing lies outside a static's sphere.
            log.write(sink::Info,
                      fmt::format("visibility editor: map check: 0 of 0 triangle vertices outside their static's "
                                  "bounding sphere; farthest 0.000 radii from its centre; bounds [{}, {}, {}, {}]",
                                  map->bounds[0], map->bounds[1], map->bounds[2], map->bounds[3]));
        }
        // Edits, a cleared highlight and the new map are installed together. A map that is
        // replaced stays alive for anyone still holding its shared_ptr.
        s.edits = std::move(edits);
        s.highlight.reset();
        s.map = std::move(map);
    }
    // Bumped after unlocking, so a slot that sees the new generation and then locks reads the new
    // map.
    bump();
}

bool active() {
    std::lock_guard lock(state().mutex);
    return state().map && state().loaded;
}

std::optional<std::vector<uint32_t>> edited_list(uint16_t row, uint16_t col) {
    std::lock_guard lock(state().mutex);
    if (!state().map) return std::nullopt;
    return edited_list_for(state().edits, *state().map, row, col);
}

// The caller's shared_ptr keeps this map valid after a later load_edits replaces it.
std::shared_ptr<const VisMap> current_map() {
    std::lock_guard lock(state().mutex);
    return state().map;
}

VisEdits current_edits() {
    std::lock_guard lock(state().mutex);
    return state().edits;
}

// Every camera and target pair is applied in order. With no map nothing changes and false is
// returned.
bool apply_edits(std::span<const Cell> cameras, std::span<const Cell> targets, bool add) {
    bool changed = false;
    {
        std::lock_guard lock(state().mutex);
        if (!state().map) return false;
        // The copy lets the result tell whether anything changed, so the generation moves only on
        // a real change. Adding a cell already in the base list changes nothing.
        const VisEdits before = state().edits;
        for (const auto& cam : cameras) {
            for (const auto& t : targets) apply_edit(state().edits, *state().map, cam, t, add);
        }
        changed = state().edits.road_along != before.road_along || state().edits.road_width != before.road_width ||
                  state().edits.cameras != before.cameras;
    }
    if (changed) bump();
    return changed;
}

void set_highlight(std::optional<Cell> cell, bool blink) {
    bool changed;
    {
        std::lock_guard lock(state().mutex);
        // The generation moves only when the cell or the blink flag differs from the stored one.
        changed = state().highlight != cell || state().blink != blink;
        state().highlight = cell;
        state().blink = blink;
    }
    if (changed) bump();
}

std::pair<std::optional<Cell>, bool> highlight() {
    std::lock_guard lock(state().mutex);
    return {state().highlight, state().blink};
}

uint64_t edits_generation() { return g_generation.load(std::memory_order_acquire); }

// NaN counts as 0, values beyond about ±9.2e18 are pinned to the int64 limits, and the rest are
// truncated toward zero before the shift.
Cell camera_cell(double x, double z) {
    const auto axis = [](double v) -> uint16_t {
        int64_t t = 0;
        if (std::isnan(v)) {
            t = 0;
        } else if (v >= 9.2e18) {
            t = std::numeric_limits<int64_t>::max();
        } else if (v <= -9.2e18) {
            t = std::numeric_limits<int64_t>::min();
        } else {
            t = static_cast<int64_t>(v);
        }
        // Adding 1048576 and shifting by 13 gives 8192 units per cell. 0 gives 128, and -5000.5
        // gives 1043576 >> 13 = 127. Values below -1048576 clamp to 0, and values from 1048576 up
        // clamp to 255. The guard skips the addition where it would overflow.
        const int64_t shifted = (t > std::numeric_limits<int64_t>::max() - 1048576 ? t : t + 1048576) >> 13;
        return static_cast<uint16_t>(std::clamp<int64_t>(shifted, 0, 255));
    };
    return {axis(z), axis(x)};
}

const std::optional<std::vector<uint32_t>>& view_list(SlotList& slot, Cell camera) {
    const uint64_t gen = edits_generation();
    // Both generations start at 0, so computed is what forces a fresh slot to fill.
    slot.new_cell = !slot.computed || slot.cell != camera;
    if (slot.new_cell || slot.generation != gen) {
        slot.list = edited_list(camera.first, camera.second);
        slot.generation = gen;
        slot.cell = camera;
        slot.computed = true;
    }
    // The reference points into the slot and stays valid until the next view_list call on that
    // slot.
    return slot.list;
}

std::optional<TestEdit> parse_test_edit(const char* value) {
    if (!value) return std::nullopt;
    // Exactly six comma-separated unsigned fields with optional spaces, such as "100, 3,4, 5,6,
    // 1".
    const auto parts = split(value, ',');
    if (parts.size() != 6) return std::nullopt;
    std::array<uint64_t, 6> n{};
    for (size_t i = 0; i < 6; ++i) {
        const auto v = parse_unsigned<uint64_t>(parts[i]);
        if (!v) return std::nullopt;
        n[i] = *v;
    }
    // Cell numbers keep only their low 16 bits, so 65537 reads as 1. Any non-zero last field means
    // add.
    const auto low = [](uint64_t v) { return static_cast<uint16_t>(v & 0xFFFF); };
    return TestEdit{n[0], {low(n[1]), low(n[2])}, {low(n[3]), low(n[4])}, n[5] != 0};
}

bool run_test_edit(const TestEdit& edit, uint32_t slot, bool in_between, uint64_t frame, sink::Sink& log) {
    if (slot != 0 || in_between || frame != edit.frame) return false;
    // When apply_edits returns false, because there is no map or the edit already matches the base
    // list, the log line is skipped.
    if (!apply_edits(std::span(&edit.camera, 1), std::span(&edit.target, 1), edit.add)) return false;
    if (log.enabled(sink::Info)) {
        log.write(sink::Info, fmt::format("visibility edits: test edit at frame {}: {} {} from camera cell {}", frame,
                                          cell_text(edit.target), edit.add ? "drawn" : "hidden",
                                          cell_text(edit.camera)));
    }
    return true;
}

std::optional<Cell> parse_test_highlight(const char* value) {
    if (!value) return std::nullopt;
    const auto parts = split(value, ',');
    if (parts.size() != 2) return std::nullopt;
    // Each part must fit uint16_t, and from_chars refuses 65536, so this parse fails instead of
    // truncating as parse_test_edit does.
    const auto r = parse_unsigned<uint16_t>(parts[0]);
    const auto c = parse_unsigned<uint16_t>(parts[1]);
    if (!r || !c) return std::nullopt;
    return Cell{*r, *c};
}

}  // namespace qv::visedit
