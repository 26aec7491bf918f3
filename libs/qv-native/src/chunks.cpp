/*
 * Groups a scene's statics into square chunk columns keyed by floor(x / 8192) and floor(z / 8192),
 * orders the chunks along a Morton curve, and merges each static's triangles into one vertex and
 * index buffer per (batch, chunk), with positions stored relative to a per-chunk origin computed
 * in double. build_chunks must run first: static_bases reads its per-static chunk slot and chunk
 * origins to clip each static's opaque triangles to their lowest band. base_ranges then finds each
 * static's slice of that output. bounds gives each chunk's sphere from its merged positions.
 */
#include "chunks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

namespace qv::chunks {
namespace {

// Clamps instead of casting directly, since converting NaN or a double outside the int64 range is
// undefined; 2^63 itself already overflows, hence the >= test.
int64_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= -0x1p63) return std::numeric_limits<int64_t>::min();
    if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

// Moves bit n of v to bit 2n by five mask-and-shift steps, leaving the odd bits zero; for example
// 0b101 becomes 0b10001.
uint64_t spread(uint32_t v) {
    uint64_t x = v;
    x = (x | x << 16) & 0x0000FFFF0000FFFFull;
    x = (x | x << 8) & 0x00FF00FF00FF00FFull;
    x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x << 2) & 0x3333333333333333ull;
    x = (x | x << 1) & 0x5555555555555555ull;
    return x;
}
// Interleaves the low 32 bits of kx (even bits) and kz (odd bits). Bit 31 of each, the sign for
// values within 32 bits, lands at bit 62 or 63; flipping both puts negative coordinates before
// non-negative ones, so -1 sorts directly before 0.
uint64_t morton(const ChunkKey& k) {
    return (spread(static_cast<uint32_t>(k.kx)) | spread(static_cast<uint32_t>(k.kz)) << 1) ^ 0xC000000000000000ull;
}

struct KeyHash {
    // Folds both coordinates into one 64-bit value for std::hash; equal keys always give equal
    // hashes, as the map requires.
    size_t operator()(const ChunkKey& k) const { return std::hash<uint64_t>{}(uint64_t(k.kx) * 0x9E3779B97F4A7C15ull ^ uint64_t(k.kz)); }
};

// Subtracts in double and only then narrows to float, so large world coordinates lose precision
// only in the small chunk-relative result.
std::array<float, 3> sub(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return {float(a[0] - b[0]), float(a[1] - b[1]), float(a[2] - b[2])};
}

}  // namespace

// Example: x = -8192.5 floors -1.00006 to -2; x = 8191.9 gives 0.
ChunkKey chunk_key(double x, double z) { return {saturate(std::floor(x / kChunkSize)), saturate(std::floor(z / kChunkSize))}; }

// Codes built from the low 32 bits alone can tie for distinct keys, such as kx = 5 and 5 + 2^32;
// the signed coordinates then decide, so only equal keys tie.
bool morton_before(const ChunkKey& a, const ChunkKey& b) {
    const uint64_t ma = morton(a), mb = morton(b);
    if (ma != mb) return ma < mb;
    if (a.kx != b.kx) return a.kx < b.kx;
    return a.kz < b.kz;
}

// Takes per-axis min and max over non-NaN coordinates. Example: positions (0,0,0) and (2,4,4) give
// centre (1,2,2) and radius sqrt(1 + 4 + 4) = 3.
std::pair<std::array<float, 3>, float> bounds(const std::vector<std::array<float, 3>>& positions) {
    std::array<float, 3> lo, hi;
    lo.fill(std::numeric_limits<float>::infinity());
    hi.fill(-std::numeric_limits<float>::infinity());
    bool any = false;
    for (const auto& p : positions) {
        for (int i = 0; i < 3; ++i) {
            if (std::isnan(p[i])) continue;
            lo[i] = std::min(lo[i], p[i]);
            hi[i] = std::max(hi[i], p[i]);
            any = true;
        }
    }
    if (!any) return {{0, 0, 0}, 0.0f};
    std::array<float, 3> c{};
    float r2 = 0;
    for (int i = 0; i < 3; ++i) {
        if (lo[i] > hi[i]) lo[i] = hi[i] = 0;  // an axis with only NaN
        c[i] = (lo[i] + hi[i]) / 2.0f;
        r2 += (hi[i] - c[i]) * (hi[i] - c[i]);
    }
    return {c, std::sqrt(r2)};
}

// Three passes: give each static a chunk and gather the chunk's height range; expand each static's
// triangles into buckets keyed by (batch, chunk); then concatenate the non-empty buckets. As
// buckets is an ordered map, draws come out sorted by batch, then by chunk index.
Chunks build_chunks(const scene::NativeScene& scene, const BatchOf& batch_of) {
    Chunks out;
    const auto& statics = scene.statics;
    std::vector<ChunkKey> keys;
    keys.reserve(statics.size());
    for (const auto& s : statics) keys.push_back(chunk_key(s.placement.origin[0], s.placement.origin[2]));
    std::vector<ChunkKey> order = keys;
    std::ranges::stable_sort(order, morton_before);
    // unique works here because morton_before ties only on equal keys, so duplicates sit next to
    // each other. A chunk's index is its position in order.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    std::unordered_map<ChunkKey, uint32_t, KeyHash> chunk_of;
    for (uint32_t i = 0; i < order.size(); ++i) chunk_of.emplace(order[i], i);

    // A chunk whose statics all have NaN heights keeps (max, -max), and (max + -max) / 2 = 0 gives
    // it height 0.
    std::vector<std::pair<double, double>> heights(order.size(), {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()});
    std::vector<uint32_t> static_chunk(statics.size());
    for (size_t i = 0; i < statics.size(); ++i) {
        static_chunk[i] = chunk_of.at(keys[i]);
        const double y = statics[i].placement.origin[1];
        if (std::isnan(y)) continue;
        auto& [lo, hi] = heights[static_chunk[i]];
        lo = std::min(lo, y);
        hi = std::max(hi, y);
    }
    std::vector<std::array<double, 3>> origins(order.size());
    for (size_t c = 0; c < order.size(); ++c) {
        // For kx = 0 the x origin is 4096, the column's middle; heights 0 to 31 give round(15.5) =
        // 16.
        origins[c] = {(double(order[c].kx) + 0.5) * kChunkSize, std::round((heights[c].first + heights[c].second) / 2.0),
                      (double(order[c].kz) + 0.5) * kChunkSize};
    }

    struct Bucket {
        std::vector<VsIn> vertices;
        std::vector<std::array<float, 3>> normals;
        std::vector<uint32_t> indices;
    };
    std::map<std::pair<uint32_t, uint32_t>, Bucket> buckets;
    out.chunk_statics.resize(order.size());
    // Maps a mesh vertex to its position in the current bucket; cleared per group of each static,
    // so vertices are shared only inside one group of one static.
    std::unordered_map<uint32_t, uint32_t> seen;
    for (uint32_t i = 0; i < statics.size(); ++i) {
        const auto& s = statics[i];
        const uint32_t chunk = static_chunk[i];
        // Each static gets its record and chunk_statics entry before the mesh check, so
        // out.statics stays indexed by static even when the mesh is missing.
        out.statics.push_back({chunk, std::bit_cast<uint32_t>(s.phase), std::bit_cast<uint32_t>(s.scroll[0]),
                               std::bit_cast<uint32_t>(s.scroll[1])});
        out.chunk_statics[chunk].push_back(i);
        if (s.mesh >= scene.meshes.size()) continue;
        const auto& mesh = scene.meshes[s.mesh];
        const auto& b = s.placement.basis;
        for (const auto& group : mesh.ranges) {
            // Keyed by the material's batch, so different materials of one batch share a bucket
            // and one draw.
            auto& bucket = buckets[{batch_of(group.material), chunk}];
            seen.clear();
            const auto vertex = [&](uint32_t v) {
                // On a repeat, try_emplace returns the earlier position and only the index is
                // appended.
                const auto [it, fresh] = seen.try_emplace(v, static_cast<uint32_t>(bucket.vertices.size()));
                if (fresh) {
                    const auto& src = mesh.vertices[v];
                    VsIn vs;
                    vs.position = sub(scene::transform_point(s.placement, src.position), origins[chunk]);
                    vs.uv = src.uv;
                    vs.colour = src.colour;
                    // The high bit marks a static; the low bits hold its index into out.statics.
                    vs.slot = kStaticBit | i;
                    vs.material = group.material;
                    bucket.vertices.push_back(vs);
                    const auto& n = src.normal;
                    bucket.normals.push_back({b[0][0] * n[0] + b[0][1] * n[1] + b[0][2] * n[2],
                                              b[1][0] * n[0] + b[1][1] * n[1] + b[1][2] * n[2],
                                              b[2][0] * n[0] + b[2][1] * n[1] + b[2][2] * n[2]});
                }
                bucket.indices.push_back(it->second);
            };
            for_each_triangle(mesh, group, [&](uint32_t a, uint32_t bb, uint32_t c) {
                vertex(a);
                vertex(bb);
                vertex(c);
            });
        }
    }
    std::vector<std::vector<std::array<float, 3>>> positions(order.size());
    for (auto& [key, bucket] : buckets) {
        // A bucket is empty when every triangle of its groups was dropped; it yields no draw.
        if (bucket.indices.empty()) continue;
        // Bucket indices are local; adding base, the vertex count written so far, makes them index
        // the merged buffer.
        const auto base = static_cast<uint32_t>(out.vertices.size());
        out.draws.push_back({key.first, key.second, static_cast<uint32_t>(out.indices.size()),
                             static_cast<uint32_t>(bucket.indices.size())});
        for (uint32_t idx : bucket.indices) out.indices.push_back(base + idx);
        out.vertices.insert(out.vertices.end(), bucket.vertices.begin(), bucket.vertices.end());
        out.normals.insert(out.normals.end(), bucket.normals.begin(), bucket.normals.end());
        // Gathered per chunk, so each sphere covers all batches of the chunk; a chunk without
        // geometry gets (0, 0).
        for (const auto& v : bucket.vertices) positions[key.second].push_back(v.position);
    }
    for (size_t c = 0; c < order.size(); ++c) {
        const auto [centre, radius] = bounds(positions[c]);
        out.records.push_back({centre, radius, origins[c]});
    }
    return out;
}

std::vector<BaseVertex> static_bases(const scene::NativeScene& scene, const Chunks& chunks,
                                     const std::function<bool(uint32_t)>& opaque) {
    using P = std::array<double, 3>;
    std::vector<BaseVertex> out;
    std::vector<std::array<P, 3>> tris;
    for (uint32_t i = 0; i < scene.statics.size(); ++i) {
        const auto& s = scene.statics[i];
        // Statics without a mesh or without a chunk record produce no base.
        if (s.mesh >= scene.meshes.size() || i >= chunks.statics.size() || chunks.statics[i][0] >= chunks.records.size()) continue;
        const auto& mesh = scene.meshes[s.mesh];
        tris.clear();
        for (const auto& group : mesh.ranges) {
            if (!opaque(group.material)) continue;
            for_each_triangle(mesh, group, [&](uint32_t a, uint32_t b, uint32_t c) {
                tris.push_back({scene::transform_point(s.placement, mesh.vertices[a].position),
                                scene::transform_point(s.placement, mesh.vertices[b].position),
                                scene::transform_point(s.placement, mesh.vertices[c].position)});
            });
        }
        if (tris.empty()) continue;
        double lo = std::numeric_limits<double>::max(), hi = -std::numeric_limits<double>::max();
        for (const auto& t : tris) {
            for (const auto& p : t) {
                if (std::isnan(p[1])) continue;
                lo = std::min(lo, p[1]);
                hi = std::max(hi, p[1]);
            }
        }
        // The band is a fifth of the static's height but at least 100: from y = 0, a 2000-high
        // static keeps y <= 400, while a 50-high one is kept whole (threshold 100).
        const double threshold = lo + std::max(0.2 * (hi - lo), 100.0);
        const auto& origin = chunks.records[chunks.statics[i][0]].origin;
        for (const auto& t : tris) {
            P poly[4];
            int n = 0;
            // Clips against y <= threshold edge by edge: each inside corner is kept and each
            // crossing edge adds its crossing point. One corner above gives four corners, two
            // above give three, none above three, all above none.
            for (int e = 0; e < 3; ++e) {
                const P& a = t[e];
                const P& b = t[(e + 1) % 3];
                const bool a_in = a[1] <= threshold, b_in = b[1] <= threshold;
                if (a_in) poly[n++] = a;
                if (a_in != b_in && n < 4) {
                    const double u = (threshold - a[1]) / (b[1] - a[1]);
                    poly[n++] = {a[0] + (b[0] - a[0]) * u, threshold, a[2] + (b[2] - a[2]) * u};
                }
            }
            // Fans from the first corner: four corners make two triangles, three make one, fewer
            // make none.
            for (int k = 1; k + 1 < n; ++k) {
                for (const P* p : {&poly[0], &poly[k], &poly[k + 1]}) out.push_back({sub(*p, origin), i});
            }
        }
    }
    return out;
}

// Walks runs of consecutive vertices sharing a static_index; static_bases writes each static's
// vertices together, so each run is one static. Indices at or past statics are skipped, and
// statics with no run keep (0, 0).
std::vector<std::pair<uint32_t, uint32_t>> base_ranges(const std::vector<BaseVertex>& bases, size_t statics) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges(statics);
    for (uint32_t v = 0; v < bases.size();) {
        uint32_t end = v;
        while (end < bases.size() && bases[end].static_index == bases[v].static_index) ++end;
        if (bases[v].static_index < statics) ranges[bases[v].static_index] = {v, end - v};
        v = end;
    }
    return ranges;
}

}  // namespace qv::chunks
