/*
 * At the engine's transform hook, compares the parts the engine draws with the parts the native
 * dynamic pass placed, and collects the differences in the shared check state. The hook reads the
 * current instance, the slot and the part data from link words. It finds the matching placed part
 * and compares the level-of-detail part addresses. When they agree, it transforms each vertex
 * natively and measures it against the engine's transformed vertex. Totals, worst cases and capped
 * sample lines build up under the check mutex. The report is written every 200000 compared parts,
 * and once after the last frame of the range.
 */
#include "check.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "debugfmt.hpp"
#include "interpolation.hpp"
#include "transforms.hpp"

namespace qv::dynamics {
namespace {

// Cap on both the sample lines and the vertices walked per part, so a long run keeps the state
// bounded.
constexpr size_t kMaxSamples = 10;
constexpr uint32_t kMaxVertices = 8192;

// Lines beyond the cap are dropped silently; the counters still count them.
void add_sample(DynCheckState& st, std::string line) {
    if (st.samples.size() < kMaxSamples) st.samples.push_back(std::move(line));
}

// Reads three 32-bit integers (a position or angle triple) at a guest address; nullopt when any
// byte is unreadable.
std::optional<std::array<int32_t, 3>> read_triple(guestview::ReadableRanges& ranges, uint32_t at) {
    std::array<int32_t, 3> v;
    if (!ranges.read(at, std::as_writable_bytes(std::span(v)))) return std::nullopt;
    return v;
}

}  // namespace

// Euclidean distance from p to the slot's centre mapped through t; a null slot gives 0, which the
// sample line then shows as distance 0.
double point_distance(const ModelSlot* slot, const transforms::Affine& t, const std::array<double, 3>& p) {
    if (!slot) return 0;
    const auto c = transforms::affine_apply(t, slot->centre);
    const double dx = c[0] - p[0], dy = c[1] - p[1], dz = c[2] - p[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

void check_after_transform(DynCheck& check, const ModelSet* set, const guestview::GuestView& view, const CheckCall& call,
                           sink::Sink& log) {
    // Inside the range frames, parts drawn between pass steps are skipped, as is every frame
    // before the first.
    if (call.in_between || call.frame < call.range.first) return;
    const auto word = guestview::link_u32(view, kLinkCurrentInstance);
    // Only instance words with the 0x40000000 flag are checked; the flag is stripped below to get
    // the instance address.
    if (!word || !(*word & 0x40000000u)) return;
    std::lock_guard lock(check.mutex);
    if (!check.state) return;
    DynCheckState& st = *check.state;
    // After the last frame the hook only reports, and the reported flag keeps that to one report
    // however often the hook fires.
    if (call.frame > call.range.last) {
        if (!st.reported) {
            st.reported = true;
            check_report(st, call.frame, log);
        }
        return;
    }
    if (!set) return;
    guestview::ReadableRanges ranges(view);
    const uint32_t instance = *word & ~0x40000000u;
    const bool mirror = (guestview::link_u32(view, kLinkMirrorView).value_or(0) & 1) != 0;
    const auto entry = guestview::link_u32(view, kLinkPartEntry);
    const auto table = view.link_to_host(kLinkPartIndexTable);
    // The index table entry is 4 bytes at table + entry * 4. The sum is done in 64 bits so that an
    // end past 2^32 is refused rather than wrapping to a low address.
    if (!entry || !table || uint64_t{*table} + uint64_t{*entry} * 4 + 4 > 0x100000000ull) return;
    const auto index_word = ranges.read_u32(*table + *entry * 4);
    if (!index_word) return;
    // Only the low 16 bits of the table word name the slot.
    const uint32_t index = *index_word & 0xFFFF;
    const uint32_t part_data = guestview::link_u32(view, kLinkPartData).value_or(0);
    const auto model_number = ranges.read_u32(instance);
    // The model number is the instance's first word; a zero or unknown number leaves the kind as
    // Other, which is index 4 of the per-kind arrays.
    const ModelInfo* model = model_number ? set->model(*model_number) : nullptr;
    const InstanceKind kind = model ? model->kind : InstanceKind::Other;
    const size_t k = static_cast<size_t>(kind);
    const char* mirror_text = mirror ? " (mirror)" : "";

    // Mirror views compare against the parts placed for view slot 2, other views against slot 0.
    const auto& list = set->placed[mirror ? 2 : 0];
    const auto rec = std::find_if(list.begin(), list.end(), [&](const PlacedPart& p) {
        // Slots are stored as uint8_t, so the index is truncated the same way before matching.
        return p.instance == instance && p.slot == static_cast<uint8_t>(index);
    });
    if (rec == list.end()) {
        ++st.not_placed;
        add_sample(st, fmt::format("frame {}: the engine draws {} instance {:#x} slot {} (part data {:#x}), not placed natively",
                                   call.frame, kind_name(kind), instance, index, part_data));
        return;
    }
    // slot stays null when the model is unknown or the index is past its slots, and then
    // native_part is 0.
    const ModelSlot* slot = model && index < model->slots.size() ? &model->slots[index] : nullptr;
    const uint32_t native_part = slot ? slot->part[rec->level] : 0;
    const auto camera = guestview::link_u32(view, kLinkCamera);
    // A differing part address means the engine chose another level of detail, or a part this
    // model lacks.
    if (native_part != part_data) {
        ++st.other_level;
        // The search and formatting run only while a sample can still be kept, but the counter
        // above counts every case.
        if (st.samples.size() < kMaxSamples) {
            std::optional<uint32_t> engine_level;
            // Looks up which of the slot's three levels holds the engine's part; None in the
            // sample means no level does.
            for (uint32_t l = 0; slot && l < 3 && !engine_level; ++l) {
                if (slot->part[l] == part_data) engine_level = l;
            }
            std::array<double, 3> eye{};
            if (const auto e = camera ? read_triple(ranges, *camera) : std::nullopt) eye = {double((*e)[0]), double((*e)[1]), double((*e)[2])};
            const int32_t t1 = static_cast<int32_t>(guestview::link_u32(view, kLinkThreshold1).value_or(0));
            const int32_t t2 = static_cast<int32_t>(guestview::link_u32(view, kLinkThreshold2).value_or(0));
            add_sample(st, fmt::format("frame {}: {} instance {:#x} slot {}{}: level {} here, {} in the engine; distance {}, "
                                       "farther {}, thresholds [81e60] {} [81e64] {}",
                                       call.frame, kind_name(kind), instance, index, mirror_text, rec->level,
                                       debugfmt::form(engine_level), plain_number(point_distance(slot, rec->transform, eye)),
                                       plain_number(slot ? slot->farther : 0.0), t1, t2));
        }
        return;
    }
    ++st.same_level;
    // covers checks all 24 bytes (eye at +0, angles at +12), so both dereferenced reads below have
    // data.
    if (!camera || !ranges.covers(*camera, 24)) return;
    // A part counts as same-level even when the camera is unreadable, but then it adds to neither
    // parts nor the vertex figures.
    const auto eye_i = *read_triple(ranges, *camera);
    const auto angles_i = *read_triple(ranges, *camera + 12);
    const std::array<double, 3> eye{double(eye_i[0]), double(eye_i[1]), double(eye_i[2])};
    const std::array<double, 3> angles{double(angles_i[0]), double(angles_i[1]), double(angles_i[2])};
    transforms::Affine native = rec->transform;
    if (set->current) {
        const auto s = set->current->snapshots.find(instance);
        // Snapshots of camera-facing instances are re-posed with this camera's angles, since the
        // stored transform would not face this view.
        if (s != set->current->snapshots.end() && s->second.camera_facing()) native = part_transform(s->second, index, angles);
    }
    const transforms::Affine to_view = transforms::view_from_angles(eye, angles);
    ++st.parts;
    ++st.kind_parts[k];

    const uint32_t vertices = guestview::link_u32(view, kLinkPartVertices).value_or(0);
    const auto transformed = view.link_to_host(kLinkTransformed);
    for (uint32_t i = 0; i < kMaxVertices && transformed; ++i) {
        // Source vertices are int16 triples, 6 bytes apart; the address is kept in 64 bits so the
        // bound test below catches any wrap.
        const uint64_t at = uint64_t{vertices} + 6ull * i;
        if (at + 6 > 0x100000000ull) break;
        std::array<int16_t, 3> v;
        // An x of 0x7FFF ends the vertex list; an unreadable vertex ends it too.
        if (!ranges.read(static_cast<uint32_t>(at), std::as_writable_bytes(std::span(v))) || v[0] == 0x7FFF) break;
        // The engine's array: only within its capacity and readable memory.
        if (i >= kTransformedCapacity) break;
        const auto engine = read_triple(ranges, *transformed + 12 * i);
        if (!engine) break;
        auto n = transforms::affine_apply(to_view, transforms::affine_apply(native, {double(v[0]), double(v[1]), double(v[2])}));
        // The engine's mirrored view holds x negated, so the native point is negated to match.
        if (mirror) n[0] = -n[0];
        const double dx = n[0] - (*engine)[0], dy = n[1] - (*engine)[1], dz = n[2] - (*engine)[2];
        ++st.vertices;
        st.sum_squares += dx * dx + dy * dy + dz * dz;
        // The deviation is the largest absolute component (the Chebyshev distance), while
        // sum_squares feeds the rms in the report.
        const double m = std::max({std::fabs(dx), std::fabs(dy), std::fabs(dz)});
        st.kind_max[k] = std::max(st.kind_max[k], m);
        const std::string head = fmt::format("frame {} {} instance {:#x} slot {} vertex {}{}: native ({:.1f}, {:.1f}, {:.1f}), engine {}",
                                             call.frame, kind_name(kind), instance, index, i, mirror_text, n[0], n[1], n[2],
                                             debugfmt::form(*engine));
        // Vertices with engine view z at or below zero are tracked apart, with their own worst
        // case.
        if ((*engine)[2] <= 0) {
            ++st.near_vertices;
            if (m > st.near_max) {
                st.near_max = m;
                st.worst_near = head;
            }
        }
        if (m > st.max) {
            st.max = m;
            const auto inst_angles = read_triple(ranges, instance + 0x14).value_or(std::array<int32_t, 3>{});
            const auto part_angles = read_triple(ranges, instance + 0x48 + 32 * index).value_or(std::array<int32_t, 3>{});
            // Worst-case detail adds the instance angles at +0x14 and the part's angles, at a
            // 32-byte stride from +0x48. The eye distance is 128 minus the engine z; the test's z
            // of -1000 gives 1128.
            st.worst = fmt::format("{}; instance angles {}, part {}, eye distance {}", head, debugfmt::form(inst_angles),
                                   debugfmt::form(part_angles), 128 - int64_t{(*engine)[2]});
        }
    }
    // A periodic report on long runs: it fires each time parts reaches a multiple of 200000.
    if (st.parts % 200000 == 0) check_report(st, call.frame, log);
}

void check_report(const DynCheckState& st, uint64_t frame, sink::Sink& log) {
    // Nothing is formatted when INFO is off.
    if (!log.enabled(sink::Info)) return;
    std::vector<std::string> kinds;
    for (size_t k = 0; k < 5; ++k) kinds.push_back(fmt::format("{} / {:.2f}", st.kind_parts[k], st.kind_max[k]));
    // rms is per component over 3 × vertices: one vertex 3 units off among six gives sqrt(9 / 18)
    // = 0.71.
    const double rms = st.vertices ? std::sqrt(st.sum_squares / (3.0 * static_cast<double>(st.vertices))) : 0.0;
    // The part total is parts plus not_placed; other-level parts are counted apart and not
    // included.
    log.write(sink::Info, fmt::format("dynamics check at game frame {}: {} engine parts of scene instances: {} at this "
                                      "module's level, {} at another level, {} not placed natively; {} vertices compared: "
                                      "max {:.2f} units, rms {:.2f}; by kind (car, shadow, marks, smoke, other) parts / "
                                      "max [{}]; worst: {}",
                                      frame, st.parts + st.not_placed, st.same_level, st.other_level, st.not_placed,
                                      st.vertices, st.max, rms, fmt::join(kinds, ", "), st.worst));
    log.write(sink::Info, fmt::format("dynamics check at game frame {}: reflection accumulators emulated against the "
                                      "game's: {} compared, max difference {:.6f}, offsets differing {}; divergences (then "
                                      "resynchronised) by size <0.01/<1/<10/more {}",
                                      frame, st.reflect_compared, st.reflect_max, st.offsets_differing,
                                      debugfmt::form(st.divergences)));
    log.write(sink::Info, fmt::format("dynamics check at game frame {}: vertices in front of the near plane (view z <= 0): "
                                      "{}, max {:.2f} units; worst: {}",
                                      frame, st.near_vertices, st.near_max, st.worst_near));
    for (const auto& s : st.samples) log.write(sink::Info, fmt::format("dynamics check: {}", s));
    for (const auto& s : st.reflect_messages) log.write(sink::Info, fmt::format("dynamics check: {}", s));
}

}  // namespace qv::dynamics
