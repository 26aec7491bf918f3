/*
 * Builds one frame's GPU-side plan from scene facts and per-frame data. plan_frame writes a single
 * transform array laid out as scene chunks, then dynamic instances, then extra instances, with
 * every position made relative to the first view's eye. Alongside it builds bounding spheres,
 * per-mesh draw runs, packed fade bytes and per-pass chunk flags into a FrameState. commit_frame
 * then either adopts that state or marks the current one not ready. byte_width and grown_buffer
 * size buffers and refuse anything past 32-bit byte counts.
 */
#include "per_frame.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "backing.hpp"
#include "scene.hpp"

namespace qv::renderer {
namespace {

// The subtraction is done in double before narrowing, so large world coordinates near the eye keep
// float precision.
std::array<float, 3> relative(const std::array<double, 3>& p, const std::array<double, 3>& o) {
    return {static_cast<float>(p[0] - o[0]), static_cast<float>(p[1] - o[1]), static_cast<float>(p[2] - o[2])};
}

Xform translation(const std::array<float, 3>& t) {
    Xform x;
    x.r0 = {1, 0, 0, t[0]};
    x.r1 = {0, 1, 0, t[1]};
    x.r2 = {0, 0, 1, t[2]};
    return x;
}

// A static slot beyond the fade list counts as drawn; otherwise a zero fade hides it.
bool fade_drawn(std::span<const uint8_t> fades, uint32_t s) { return s >= fades.size() || fades[s] != 0; }

}  // namespace

// Returns {from phase, to phase, t as float bits, flags}. An index past the list, a negative or
// NaN t, or an off entry whose flags are not 1 all give four zeros. t is clamped to at most 1.
std::array<uint32_t, 4> dissolve_fields(const native::FrameData& frame, size_t i) {
    if (i >= frame.dynamic_dissolve.size()) return {};
    const auto& d = frame.dynamic_dissolve[i];
    if (!(d.t >= 0.0f)) return {};  // negative or not a number
    const uint32_t t = std::bit_cast<uint32_t>(std::min(d.t, 1.0f));
    if (d.on != 0) {
        if (d.flags == 0) return {d.phase0, d.phase0, t, kDissolveOn | kDissolveFrom};
        // Bit 0 of flags selects phase1 as the target; any other nonzero flags keep phase0 as both
        // ends.
        const uint32_t later = (d.flags & 1) ? d.phase1 : d.phase0;
        return {d.phase0, later, t, kDissolveOn | kDissolveFrom | kDissolveTo};
    }
    if (d.flags == 1) return {d.phase1, d.phase1, t, kDissolveOn | kDissolveTo};
    return {};
}

// Packs four bytes per word, lowest byte first. For example, five fades give two words, and fade 5
// lands in bits 8-15 of word 1.
std::vector<uint32_t> pack_fades(std::span<const uint8_t> fades) {
    std::vector<uint32_t> words((fades.size() + 3) / 4, 0);
    for (size_t i = 0; i < fades.size(); ++i) words[i / 4] |= uint32_t{fades[i]} << (8 * (i % 4));
    return words;
}

// On success the plan's state is moved out, leaving plan.state moved-from. Otherwise the previous
// state is kept but flagged not ready.
void commit_frame(FrameState& current, FramePlan& plan, bool written) {
    if (written)
        current = std::move(plan.state);
    else
        current.ready = false;
}

// Zero-sized elements always pass with width 0. For element 16 the limit is 268435455, so n = 2^28
// is refused because its product would be 2^32.
std::expected<uint32_t, std::string> byte_width(uint64_t n, uint64_t element) {
    if (element != 0 && n > 0xFFFFFFFFu / element)
        return std::unexpected(fmt::format("{} elements of {} bytes are more than one buffer holds", n, element));
    return static_cast<uint32_t>(n * element);
}

// Capacity is the next power of two, at least 64. For example, n = 100 with element 12 gives
// capacity 128 and 1536 bytes, and n = 0 gives 64.
std::expected<BufferSize, std::string> grown_buffer(uint64_t n, uint32_t element) {
    const auto refused = [&] {
        return std::unexpected(fmt::format("{} elements of {} bytes are more than one buffer holds", n, element));
    };
    if (n > 0xFFFFFFFFu) return refused();
    // A power of two up to 2^32 times an element below 2^32: the product fits 64 bits.
    const uint64_t capacity = std::max<uint64_t>(64, std::bit_ceil(std::max<uint64_t>(n, 1)));
    if (capacity * element > 0xFFFFFFFFu) return refused();
    return BufferSize{static_cast<uint32_t>(capacity), static_cast<uint32_t>(capacity * element)};
}

FramePlan plan_frame(const SceneFacts& scene, const native::FrameData& frame, std::span<const uint32_t> backing_words) {
    FramePlan plan;
    FrameState& st = plan.state;
    // With no views the origin is the world origin.
    const auto o = frame.views.empty() ? std::array<double, 3>{} : frame.views.front().eye;
    const auto chunks = static_cast<uint32_t>(scene.chunk_origins.size());
    const auto instances = frame.dynamic_instances.size();
    plan.xforms.reserve(chunks + instances + frame.extra_instances.size());

    for (const auto& origin : scene.chunk_origins) plan.xforms.push_back(translation(relative(origin, o)));

    st.instance_spheres.reserve(instances);
    for (size_t i = 0; i < instances; ++i) {
        const auto& inst = frame.dynamic_instances[i];
        const auto p = relative(inst.position, o);
        Xform x;
        x.r0 = {inst.basis[0][0], inst.basis[0][1], inst.basis[0][2], p[0]};
        x.r1 = {inst.basis[1][0], inst.basis[1][1], inst.basis[1][2], p[1]};
        x.r2 = {inst.basis[2][0], inst.basis[2][1], inst.basis[2][2], p[2]};
        // The low 8 bits hold the fade, which is full (255) when no fade list covers this
        // instance.
        uint32_t w = i < frame.instance_fades.size() ? frame.instance_fades[i] : 255u;
        // Bits 8-31 the tested object + 1 (0 for none, and for an object beyond the counters,
        // whose field would wrap onto another's).
        if (i < frame.instance_tests.size() && backing::object_tested(frame.instance_tests[i].object))
            w += (frame.instance_tests[i].object + 1u) * 256u;
        x.extra = {std::bit_cast<uint32_t>(inst.scroll[0]), std::bit_cast<uint32_t>(inst.scroll[1]),
                   std::bit_cast<uint32_t>(inst.phase), w};
        x.dissolve = dissolve_fields(frame, i);
        plan.xforms.push_back(x);

        // An instance whose mesh index is out of range still gets a transform, but its sphere uses
        // a default Sphere and it is left out of the draw runs below.
        Sphere mesh{};
        if (inst.mesh < scene.mesh_spheres.size()) mesh = scene.mesh_spheres[inst.mesh];
        const scene::Placement place{inst.position, inst.basis};
        const auto c = relative(scene::transform_point(place, mesh.centre), o);
        float longest = 0.0f;
        // Scales the mesh radius by the longest basis column, so the sphere still encloses the
        // mesh under non-uniform scale.
        for (int j = 0; j < 3; ++j) {
            const float len = std::hypot(inst.basis[0][j], inst.basis[1][j], inst.basis[2][j]);
            longest = std::max(longest, len);
        }
        st.instance_spheres.push_back({c, mesh.radius * longest});
    }

    std::vector<uint32_t> drawable;
    for (uint32_t i = 0; i < instances; ++i)
        if (frame.dynamic_instances[i].mesh < scene.mesh_spheres.size()) drawable.push_back(i);
    // Stable sort groups instances by mesh while keeping their original order within each mesh.
    std::ranges::stable_sort(drawable, {}, [&](uint32_t i) { return frame.dynamic_instances[i].mesh; });
    plan.instance_slots.reserve(drawable.size() + 1);
    // Slot 0 holds 0, and each run's start indexes into this list from 1 onward. Instance i's
    // transform sits at chunks + i because chunk transforms come first.
    plan.instance_slots.push_back(0);
    for (const uint32_t i : drawable) {
        const uint32_t mesh = frame.dynamic_instances[i].mesh;
        if (st.mesh_runs.empty() || st.mesh_runs.back().mesh != mesh)
            st.mesh_runs.push_back({mesh, static_cast<uint32_t>(plan.instance_slots.size()), {}});
        st.mesh_runs.back().instances.push_back(i);
        plan.instance_slots.push_back(chunks + i);
    }

    for (const auto& extra : frame.extra_instances) {
        const auto p = relative(extra.position, o);
        Xform x = translation(p);
        // Extras have no rotation or scroll, a phase of -1 and full fade.
        x.extra = {0, 0, std::bit_cast<uint32_t>(int32_t{-1}), 255};
        plan.xforms.push_back(x);
        std::array<float, 3> lo{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::infinity()};
        std::array<float, 3> hi{-lo[0], -lo[1], -lo[2]};
        bool any = false;
        for (const auto& v : extra.mesh.vertices) {
            // NaN vertices are skipped. If every vertex is skipped, the sphere has zero radius at
            // the extra's position.
            if (std::isnan(v.position[0]) || std::isnan(v.position[1]) || std::isnan(v.position[2])) continue;
            any = true;
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], v.position[k]);
                hi[k] = std::max(hi[k], v.position[k]);
            }
        }
        Sphere s{p, 0.0f};
        if (any) {
            // The sphere centres on the vertex box midpoint, and its radius is half the box
            // diagonal.
            for (int k = 0; k < 3; ++k) s.centre[k] += (lo[k] + hi[k]) * 0.5f;
            s.radius = 0.5f * std::hypot(hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]);
        }
        st.extra_spheres.push_back(s);
    }

    const std::span<const uint8_t> fades = frame.static_fades;
    // Visibility and packed fades exist only when static fades are supplied. Chunks with no
    // statics list count as invisible.
    if (!fades.empty()) {
        st.chunk_visible.reserve(chunks);
        for (uint32_t c = 0; c < chunks; ++c) {
            bool visible = false;
            if (c < scene.chunk_statics.size())
                visible = std::ranges::any_of(scene.chunk_statics[c], [&](uint32_t s) { return fade_drawn(fades, s); });
            st.chunk_visible.push_back(visible ? 1 : 0);
        }
        plan.packed_fades = pack_fades(fades);
    }

    st.backing_given = !frame.static_backing.empty();
    if (st.backing_given) {
        // Copies the caller's backing_words, not frame.static_backing. The two must describe the
        // same static slots.
        plan.backing_words.assign(backing_words.begin(), backing_words.end());
        for (uint32_t k = 0; k < 3; ++k) {
            auto& list = st.pass_chunks[k];
            list.reserve(chunks);
            for (uint32_t c = 0; c < chunks; ++c) {
                bool any = false;
                if (c < scene.chunk_statics.size())
                    any = std::ranges::any_of(scene.chunk_statics[c], [&](uint32_t s) {
                        // The low two bits of a backing word pick pass 0-2, so value 3 falls in no
                        // pass. Statics past backing_words are excluded, and with an empty fade
                        // list every static counts as drawn.
                        return fade_drawn(fades, s) && s < backing_words.size() && (backing_words[s] & 3) == k;
                    });
                list.push_back(any ? 1 : 0);
            }
        }
    }

    st.origin = o;
    st.stamp = frame.stamp;
    st.static_fade_count = static_cast<uint32_t>(fades.size());
    st.anim_clock = frame.anim_clock;
    st.env_phase = frame.env_phase;
    st.order.reserve(frame.instance_order.size());
    // Order entries are clamped to at most 64.
    for (const uint8_t b : frame.instance_order) st.order.push_back(std::min<uint8_t>(b, 64));
    st.dynamic_fades_given = !frame.instance_fades.empty();
    st.ready = true;
    return plan;
}

}  // namespace qv::renderer
