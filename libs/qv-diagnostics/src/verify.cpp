/*
 * Compares the engine's per-part view-space vertices with the export's placement while the engine
 * draws. start keys the exported objects by guest address, and on_part runs at each hook, checking
 * the skip flag and then calling read_engine to fetch the object, part, vertex list, camera and
 * eye from guest memory. compare_part places each vertex, carries it into view space and measures
 * the per-axis difference modulo 2^18. All results collect in one VerifyState, which report turns
 * into text. Guest values that cannot be read end the step and usually leave a note.
 */
#include "verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "debugfmt.hpp"

namespace qv::verify {
namespace {

// Notes past kMaxNotes are dropped, so the earliest ones survive: in the test, 450 hooks leave
// exactly 400.
void note(VerifyState& s, std::string text) {
    if (s.notes.size() < kMaxNotes) s.notes.push_back(std::move(text));
}

// Gives none when the link lies outside the image or the word at its host address can't be read.
std::optional<uint32_t> link_u32(guestview::ReadableRanges& r, uint32_t link) {
    const auto host = r.view().link_to_host(link);
    if (!host) return std::nullopt;
    return r.read_u32(*host);
}

// Objects from cells are grouped by list number, for example "cell list 1"; other objects take
// placement's class name. This string keys both the class totals and the difference report.
std::string class_of(const world::WorldObject& o) {
    if (o.source.from_cell) return fmt::format("cell list {}", o.source.cell.list);
    return placement::name_class(o);
}

template <typename T>
std::string list(const T& values) {
    return fmt::format("[{}]", fmt::join(values, ", "));
}

// Saturates at UINT64_MAX once another factor of ten would overflow, so a decade of 20 or more
// prints the maximum and does not wrap.
uint64_t power10(uint64_t k) {
    uint64_t v = 1;
    for (uint64_t i = 0; i < k; ++i) {
        if (v > UINT64_MAX / 10) return UINT64_MAX;
        v *= 10;
    }
    return v;
}

}  // namespace

// A repeated address keeps the last object, but objects_in_cells still counts each input entry
// taken from a cell.
VerifyState start(const std::vector<world::WorldObject>& objects) {
    VerifyState s;
    for (const auto& o : objects) {
        s.objects.insert_or_assign(o.address, o);
        s.objects_in_cells += o.source.from_cell;
    }
    return s;
}

std::optional<EngineState> read_engine(VerifyState& state, guestview::ReadableRanges& r) {
    EngineState e;
    const auto object = link_u32(r, kObjectLink), model = link_u32(r, kModelDataLink), word = link_u32(r, kPartWordLink),
               vertices = link_u32(r, kVertexListLink), index = link_u32(r, kPartIndexLink), camera = link_u32(r, kCameraPointerLink);
    const auto table = r.view().link_to_host(kPartTableLink);
    // Any one of the seven missing gives a single note and no state.
    if (!object || !model || !word || !vertices || !index || !camera || !table) {
        note(state, "engine state: a link address of the engine's part state lies outside the image");
        return std::nullopt;
    }
    // Clears bit 30, which the engine keeps as a flag, so that the value equals the address used
    // as the key in objects; the test writes address | 0x40000000.
    e.object = *object & ~0x40000000u;
    e.model_data = *model;
    e.part_word = *word;
    e.vertex_list = *vertices;
    // The part number: entry `index` of the table, from the table's own host address.
    const uint64_t part_at = uint64_t{*table} + 4ull * *index;
    // The sum is built in 64 bits, so index 0x40000000 lands 2^32 bytes past the table and is
    // rejected here instead of wrapping back into range.
    const auto part = part_at < 0x100000000ull ? r.read_u16(static_cast<uint32_t>(part_at)) : std::nullopt;
    if (!part) {
        note(state, fmt::format("engine state: part index {:#x} names no readable entry of the part table", *index));
        return std::nullopt;
    }
    e.part = *part;
    // The camera is nine i32 values in row order in 2.14 fixed point, so 16384 reads as 1.0; k / 3
    // is the row and k % 3 the column.
    for (uint32_t k = 0; k < 9; ++k) {
        const auto v = r.read_i32(*camera + kCameraMatrixOffset + 4 * k);
        if (!v) {
            note(state, fmt::format("engine state: camera structure {:#x} unreadable", *camera));
            return std::nullopt;
        }
        e.camera[k / 3][k % 3] = *v / 16384.0;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        const auto v = link_u32(r, kEyeLink + 4 * i);
        // Here the step ends without a note.
        if (!v) return std::nullopt;
        e.eye[i] = static_cast<int32_t>(*v);
    }
    return e;
}

void on_part(VerifyState& state, const world::GameWorld* exported, guestview::ReadableRanges& r) {
    const auto skip = r.view().link_to_host(kSkipFlagLink);
    if (!skip) return;
    // An unreadable flag counts as clear, so the part is still compared.
    if (r.read_u8(*skip).value_or(0) & 1) return;
    const auto engine = read_engine(state, r);
    if (!engine) return;
    const auto it = state.objects.find(engine->object);
    if (it == state.objects.end()) {
        ++state.unknown_parts;
        // Every unknown part is counted. Only the first kMaxUnknownNotes are noted, and these are
        // pushed directly without going through note's cap.
        if (state.unknown_parts <= kMaxUnknownNotes) {
            state.notes.push_back(
                fmt::format("unknown instance {:#x} (model {:#x}) part {}", engine->object, engine->model_data, engine->part));
        }
        return;
    }
    if (exported) compare_part(state, *exported, r, it->second, *engine);
}

void compare_part(VerifyState& s, const world::GameWorld& w, guestview::ReadableRanges& r, const world::WorldObject& snap,
                  const EngineState& e) {
    // Re-reads the object from guest memory now. For each field that changed, the snapshot value
    // is kept as "was", and a later draw overwrites the same field's entry, so the report shows
    // the latest value.
    const auto now = world::read_cell(r, snap.address, snap.source, snap.name, snap.type_record);
    if (!now) return;
    auto record = [&](const char* field, std::string was, std::string is) {
        s.differences[snap.address][field] = {std::move(was), std::move(is)};
    };
    if (now->position != snap.position) record("position", list(snap.position), list(now->position));
    if (now->angles != snap.angles) record("angles", list(snap.angles), list(now->angles));
    if (now->model != snap.model) record("model", fmt::format("{}", snap.model), fmt::format("{}", now->model));
    if (now->flags != snap.flags) record("flags", fmt::format("{:#x}", snap.flags), fmt::format("{:#x}", now->flags));

    const std::string source = placement::source_text(snap.source);
    // Field differences found above are kept even when the part number is not one of slots 0 to
    // 12.
    if (e.part >= 13) {
        note(s, fmt::format("{} part {}: not a part slot", source, e.part));
        return;
    }
    const auto place = placement::place_part(w, r, snap, e.part);
    if (!place) {
        note(s, fmt::format("{} part {}: no placement", source, e.part));
        return;
    }
    const auto vertices = world::read_vertices(r, e.vertex_list);
    if (!vertices) return;
    const auto engine_base = r.view().link_to_host(kViewVerticesLink);
    if (!engine_base) return;
    double part_max = 0, worst_distance = 0, sum = 0;
    size_t worst = 0, count = 0;
    for (size_t k = 0; k < vertices->size(); ++k) {
        const auto& v = (*vertices)[k];
        const auto wp = place->apply(v.x, v.y, v.z);
        std::array<double, 3> p{};
        for (int j = 0; j < 3; ++j) {
            // View axis j is the eye-relative point dotted with column j of the camera. With the
            // test's quarter turn, (200, -200, 0) becomes (200, 200, 0).
            for (int i = 0; i < 3; ++i) p[j] += (wp[i] - e.eye[i]) * e.camera[i][j];
        }
        // Each vertex takes 12 bytes. The 64-bit bound keeps the address from wrapping past 2^32.
        // A failed read notes the problem and ends the loop, keeping the vertices already
        // compared.
        const uint64_t at = uint64_t{*engine_base} + 12ull * k;
        std::array<int32_t, 3> ev;
        if (at + 12 > 0x100000000ull || !r.read(static_cast<uint32_t>(at), std::as_writable_bytes(std::span(ev)))) {
            note(s, fmt::format("{} part {}: the engine's vertex {} is unreadable", source, e.part, k));
            break;
        }
        double error = 0, raw = 0;
        for (int j = 0; j < 3; ++j) {
            const double d = p[j] - ev[j];
            // Takes the difference modulo 2^18 into the range ±131072, so the engine's overflow by
            // whole multiples is not counted as error. For d = -262146, round gives -1 and the
            // residue is -2, an error of 2.
            error = std::max(error, std::abs(d - std::round(d / 262144.0) * 262144.0));
            raw = std::max(raw, std::abs(d));
        }
        // A miss over 1000 that falls below 1000 modulo 2^18 counts as engine overflow. The
        // nearest such vertex is measured at the export's distance, 458.26 in the test.
        if (raw > 1000 && error < 1000) {
            ++s.misplaced;
            s.nearest_misplaced = std::min(s.nearest_misplaced, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
        }
        const double length = std::sqrt(double(ev[0]) * ev[0] + double(ev[1]) * ev[1] + double(ev[2]) * ev[2]);
        // The distance comes from the engine's own vertex and is floored at 1, so a vertex at the
        // eye is divided by 1 and never by 0.
        const double distance = std::max(length, 1.0);
        const double relative = error / distance;
        // count == 0 makes the first vertex the worst even with zero error, so worst and
        // worst_distance always name a compared vertex.
        if (count == 0 || error > part_max) {
            part_max = error;
            worst = k;
            worst_distance = distance;
        }
        sum += error;
        ++count;
        s.max_error = std::max(s.max_error, error);
        s.max_relative = std::max(s.max_relative, relative);
        // The decade key comes from the engine's distance: 349.32 gives decade 2, while the test's
        // overflowed vertex, about 262146 away, gives decade 5. Because the distance is at least
        // 1, the decade is never negative.
        const double decade = std::floor(std::log10(distance));
        auto& d = s.decades[static_cast<uint32_t>(std::clamp(decade, 0.0, 4294967295.0))];
        ++d.vertices;
        d.max_error = std::max(d.max_error, error);
        auto& c = s.classes[class_of(snap)];
        c.max_error = std::max(c.max_error, error);
        c.max_relative = std::max(c.max_relative, relative);
    }
    // The set counts each (object, part) pair once, but every draw adds to parts and vertices.
    s.pairs.insert({snap.address, e.part});
    ++s.parts;
    s.vertices += count;
    auto& c = s.classes[class_of(snap)];
    ++c.parts;
    c.vertices += count;
    // The mean uses max(count, 1), so a part with no compared vertex reports 0. In the test,
    // errors of 5 and 2 over 8 vertices give 0.88.
    note(s, fmt::format("{} {} m{} part {} ({:#x}): {} vertices, max error {:.2f} at view distance {} (vertex {}), mean {:.2f}", source,
                        snap.name, snap.model, e.part, e.part_word, count, part_max, debugfmt::number(worst_distance), worst,
                        sum / static_cast<double>(std::max<size_t>(count, 1))));
}

// Lines come out in a fixed order: totals, worst errors, overflows, per class, per decade,
// coverage, changed objects with examples, then the notes. The maps keep classes and decades
// sorted.
std::string report(const VerifyState& s) {
    std::string t;
    const auto line = [&t](std::string l) {
        t += l;
        t += '\n';
    };
    line(fmt::format("verification: {} parts, {} vertices compared, {} parts of instances not in the export", s.parts, s.vertices,
                     s.unknown_parts));
    line(fmt::format("max |error| {:.3f} units (largest per-axis difference of a vertex, modulo 2^18), max relative error {:.6f} "
                     "(error / view distance)",
                     s.max_error, s.max_relative));
    line(fmt::format("vertices the engine misplaced by a multiple of 2^18 (its 32-bit overflow in 79638): {}{}", s.misplaced,
                     s.misplaced ? fmt::format(", the nearest at a true view distance of {}", debugfmt::number(s.nearest_misplaced))
                                 : std::string()));
    for (const auto& [name, c] : s.classes) {
        line(fmt::format("  {:12}: {} parts, {} vertices, max error {:.3f}, max relative {:.6f}", name, c.parts, c.vertices, c.max_error,
                         c.max_relative));
    }
    for (const auto& [k, d] : s.decades) {
        // The upper bound is computed in 64 bits so that adding 1 to the largest decade key cannot
        // wrap.
        line(fmt::format("  view distance {:>7} .. {:>7}: {} vertices, max error {:.3f}", power10(k), power10(uint64_t{k} + 1), d.vertices,
                         d.max_error));
    }
    // Only compared objects that come from cells are counted, against start's total; the test
    // prints "3 of 5".
    std::set<uint32_t> in_cells;
    for (const auto& [address, part] : s.pairs) {
        const auto it = s.objects.find(address);
        if (it != s.objects.end() && it->second.source.from_cell) in_cells.insert(address);
    }
    line(fmt::format("distinct (object, part) pairs compared: {}; world objects compared: {} of {}", s.pairs.size(), in_cells.size(),
                     s.objects_in_cells));
    std::map<std::string, uint64_t> by_name;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> by_field;
    for (const auto& [address, fields] : s.differences) {
        const auto it = s.objects.find(address);
        // An address missing from objects is reported with class "?" and an empty name.
        const std::string cls = it != s.objects.end() ? class_of(it->second) : std::string("?");
        const std::string name = it != s.objects.end() ? it->second.name : std::string();
        ++by_name[fmt::format("{} {}", name, cls)];
        for (const auto& [field, values] : fields) {
            by_field[{field, cls}].push_back(fmt::format("{:#x}: {} -> {}", address, values.first, values.second));
        }
    }
    std::string names = "{";
    // A separator is added only once something follows the opening brace, so an empty map prints
    // "{}".
    for (const auto& [k, v] : by_name) names += fmt::format("{}{}: {}", names.size() > 1 ? ", " : "", k, v);
    // "{}}}" prints the names and then one literal closing brace.
    line(fmt::format("objects drawn with a position, angles, model or flags different from the dump's: {} {}}}", s.differences.size(),
                     names));
    for (const auto& [key, examples] : by_field) {
        // At most four examples are shown, alongside the full count.
        const std::vector<std::string> first(examples.begin(), examples.begin() + std::min<size_t>(examples.size(), 4));
        line(fmt::format("  {} {}: {} objects, e.g. {}", key.first, key.second, examples.size(), fmt::join(first, "; ")));
    }
    for (const auto& n : s.notes) line(n);
    return t;
}

}  // namespace qv::verify
