/*
 * Builds one frame's draw list into a reusable Scratch: a visibility flag and view depth per
 * chunk, then items for the merged static draws, then instanced items for the moving objects' mesh
 * runs, then items for the extra slots. The chunk step must come first, as the static step reads
 * out.chunks by chunk index. Static items merge per pass where consecutive draws share a batch and
 * continue each other's index range, numbered by one tie counter. count_draws totals draws and
 * triangles over a finished list.
 */
#include "draw_list.hpp"

#include <algorithm>

namespace qv::renderer::list {
namespace {

// Shifts the point by offset, then multiplies it by r taken as three rows; the result's z serves
// as depth.
std::array<float, 3> to_view(const std::array<float, 3>& c, const std::array<float, 3>& offset,
                             const std::array<float, 9>& r) {
    const float x = c[0] + offset[0], y = c[1] + offset[1], z = c[2] + offset[2];
    return {r[0] * x + r[1] * y + r[2] * z, r[3] * x + r[4] * y + r[5] * z, r[6] * x + r[7] * y + r[8] * z};
}

const BatchKey& key_of(const Scene& s, uint32_t batch) {
    invariant(batch < s.keys.size(), "draw list batch beyond the batch list");
    return s.keys[batch];
}

}  // namespace

void build(const Scene& scene, const FrameState& st, std::span<const std::vector<Range>> extra_ranges,
           const ViewPlanes& planes, const std::array<float, 3>& offset, const std::array<float, 9>& rows,
           bool objects_tested, Scratch& out, DrawStats& stats) {
    // Cleared rather than replaced, so the vectors keep their capacity across frames.
    out.items.clear();
    out.chunks.clear();
    out.backing.clear();

    // 1. Chunks.
    for (size_t c = 0; c < scene.chunks.size(); ++c) {
        const auto& ch = scene.chunks[c];
        std::array<float, 3> centre{};
        for (int k = 0; k < 3; ++k)
            centre[k] = static_cast<float>(ch.origin[k] - st.origin[k]) + ch.centre[k];
        const auto v = to_view(centre, offset, rows);
        bool visible = false;
        // Chunks past the end of chunk_visible are always tested; inside it only a flag of 1 is
        // tested, and any other value leaves the chunk invisible.
        if (c >= st.chunk_visible.size() || st.chunk_visible[c] == 1) visible = sphere_in_planes(planes, v, ch.radius);
        out.chunks.emplace_back(visible ? 1 : 0, v[2]);
        stats.chunks += visible ? 1 : 0;
    }

    // 2. Statics.
    uint32_t tie = 0;
    // One pending item per pass k: pass 0, or passes 1 to 3 for world batches when backing_given.
    std::array<DrawItem, 4> pending{};
    std::array<bool, 4> open{};
    // Ties are numbered in flush order, so items keep the order they were emitted in.
    const auto emit = [&](uint32_t k) {
        if (!open[k]) return;
        pending[k].tie = tie++;
        out.items.push_back(pending[k]);
        open[k] = false;
    };
    for (const auto& r : scene.merged) {
        invariant(r.chunk < out.chunks.size(), "merged draw of a chunk beyond the chunk list");
        const uint8_t L = key_of(scene, r.batch).layer_class;
        const auto [visible, depth] = out.chunks[r.chunk];
        const bool passes = L == kWorld && st.backing_given;
        const uint32_t k0 = passes ? 1 : 0, k1 = passes ? 3 : 0;
        // Sky draws ignore chunk visibility. A skipped draw still flushes each pending item, so
        // nothing merges across the gap.
        if (L != kSky && !visible) {
            for (uint32_t k = k0; k <= k1; ++k) emit(k);
            continue;
        }
        for (uint32_t k = k0; k <= k1; ++k) {
            bool eligible;
            if (k == 0)
                eligible = r.chunk >= st.chunk_visible.size() || st.chunk_visible[r.chunk] != 0;
            else
                eligible = r.chunk < st.pass_chunks[k - 1].size() && st.pass_chunks[k - 1][r.chunk] != 0;
            if (!eligible) {
                emit(k);
                continue;
            }
            DrawItem item{r.batch, r.first, r.count, 0, 1, depth, 0, static_cast<uint8_t>(k), 0, 0, 0, 0};
            // Blended draws never merge: the pending item is flushed first, then the blended one
            // takes the next tie.
            if (L == kBlended) {
                emit(k);
                item.tie = tie++;
                out.items.push_back(item);
            } else if (open[k] && pending[k].batch == r.batch && pending[k].first_index + pending[k].index_count == r.first) {
                pending[k].index_count += r.count;
            } else {
                emit(k);
                pending[k] = item;
                open[k] = true;
            }
        }
    }
    for (uint32_t k = 0; k < 4; ++k) emit(k);

    // 3. Moving objects.
    const auto order_of = [&](uint32_t e) -> uint8_t { return e < st.order.size() ? st.order[e] : 0; };
    for (const auto& run : st.mesh_runs) {
        invariant(run.mesh < scene.mesh_ranges.size(), "mesh run beyond the mesh list");
        const auto& ranges = scene.mesh_ranges[run.mesh];
        const auto batch_of = [&](const Range& r) {
            invariant(r.material < scene.material_batch.size(), "draw range material beyond the material list");
            return scene.material_batch[r.material];
        };
        // With decals, a group of instances with a nonzero order byte breaks at any gap in
        // instance numbers; sky, read from the first range only, skips culling for every instance.
        const bool decals = std::ranges::any_of(ranges, [&](const Range& r) { return key_of(scene, batch_of(r)).layer_class == kDecal; });
        const bool sky = !ranges.empty() && key_of(scene, batch_of(ranges.front())).layer_class == kSky;
        const auto& e = run.instances;
        const auto passes = [&](uint32_t inst) {
            if (sky) return true;
            invariant(inst < st.instance_spheres.size(), "mesh run instance beyond the instance spheres");
            const auto& s = st.instance_spheres[inst];
            return sphere_in_planes(planes, to_view(s.centre, offset, rows), s.radius);
        };
        const auto depth_of = [&](uint32_t inst) {
            return inst < st.instance_spheres.size() ? to_view(st.instance_spheres[inst].centre, offset, rows)[2] : 0.0f;
        };
        size_t i = 0;
        // Groups consecutive instances that pass culling and share an order byte; the first
        // failing one ends the group and is skipped on the next round.
        while (i < e.size()) {
            if (!passes(e[i])) {
                ++i;
                continue;
            }
            const uint8_t ob = order_of(e[i]);
            size_t j = i + 1;
            while (j < e.size() && passes(e[j]) && order_of(e[j]) == ob && !(decals && ob != 0 && e[j] != e[j - 1] + 1)) ++j;
            const auto n = static_cast<uint32_t>(j - i);
            stats.instances += n;
            const uint32_t base = run.first;
            // Each range over the same instance window that continues the previous entry's index
            // range extends that entry instead of adding one.
            if (objects_tested) {
                for (const auto& r : ranges) {
                    auto* last = out.backing.empty() ? nullptr : &out.backing.back();
                    if (last && last->first_instance == base + i && last->instance_count == n &&
                        last->first_index + last->index_count == r.first)
                        last->index_count += r.count;
                    else
                        out.backing.push_back({r.first, r.count, static_cast<uint32_t>(base + i), n});
                }
            }
            for (size_t p = 0; p < ranges.size(); ++p) {
                const auto& r = ranges[p];
                const uint32_t batch = batch_of(r);
                const uint8_t pf = r.material < scene.material_reflect.size() ? scene.material_reflect[r.material] : 0;
                // Object ties start at 0x01000000 plus 64 * instance plus the range index, capped
                // at 63: instance 2, range 1 gives 0x01000000 + 129.
                const uint32_t tie_base = 0x01000000u + static_cast<uint32_t>(std::min<size_t>(p, 63));
                // Blended ranges get one item per instance at its own depth; other ranges get one
                // item over all n instances at the first one's depth.
                if (key_of(scene, batch).layer_class == kBlended) {
                    for (size_t q = i; q < j; ++q)
                        out.items.push_back({batch, r.first, r.count, static_cast<uint32_t>(base + q), 1, depth_of(e[q]),
                                             tie_base + 64 * e[q], 0, ob, 0, 1, pf});
                } else {
                    out.items.push_back({batch, r.first, r.count, static_cast<uint32_t>(base + i), n, depth_of(e[i]),
                                         tie_base + 64 * e[i], 0, ob, 0, 1, pf});
                }
            }
            i = j;
        }
    }

    // 4. Extra slots.
    for (size_t r = 0; r < extra_ranges.size() && r < st.extra_spheres.size(); ++r) {
        const auto& s = st.extra_spheres[r];
        const auto v = to_view(s.centre, offset, rows);
        if (extra_ranges[r].empty() || !sphere_in_planes(planes, v, s.radius)) continue;
        for (size_t p = 0; p < extra_ranges[r].size(); ++p) {
            const auto& range = extra_ranges[r][p];
            invariant(range.material < scene.material_batch.size(), "extra range material beyond the material list");
            const uint8_t pf = range.material < scene.material_reflect.size() ? scene.material_reflect[range.material] : 0;
            out.items.push_back({scene.material_batch[range.material], range.first, range.count, 0, 1, v[2],
                                 static_cast<uint32_t>(0x40000000u + 64 * r + std::min<size_t>(p, 63)), 0, 0, 1, 1, pf});
        }
    }
}

// Adds, per item, its pass count and that count times its triangles times its instances: 2 passes
// of 36 indices over 5 instances add 2 draws and 2 * 12 * 5 = 120 triangles.
void count_draws(std::span<const DrawItem> items, std::span<const BatchKey> keys, DrawStats& stats) {
    for (const auto& item : items) {
        invariant(item.batch < keys.size(), "draw item batch beyond the batch list");
        const uint32_t n = passes_for(item, keys[item.batch]).count;
        stats.draws += n;
        stats.triangles += uint64_t{n} * (item.index_count / 3) * item.instance_count;
    }
}

}  // namespace qv::renderer::list
