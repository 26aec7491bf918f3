/*
 * Builds a scene's upload plan on the CPU. Texture placement comes first, and its failure is the
 * only error returned. Each material then gets a shader Mat and a BatchKey; the keys are sorted
 * and deduplicated into the batch list, and each material records the position of its key there.
 * Meshes go into the shared vertex, normal and index lists ahead of the merged static chunks,
 * whose indices and draw starts are shifted past them; the normals list is then cut and any empty
 * lists are padded.
 */
#include "upload.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace qv::upload {
namespace {

// Each condition ORs in one flag. The texture slice, the animation frame range and the stand
// height are copied only under their flags. Decals get a pull of at least 0.001 and other layers
// get 0, and non-reflecting materials get the fixed env {1,1,0,0}.
Mat make_mat(const scene::SceneMaterial& m, const texture_arrays::MaterialTexture& tex) {
    Mat out;
    const auto layer = draw_layer(m.layer);
    if (tex.slot) out.flags |= F_TEXTURED, out.slice = tex.slot->slice;
    if (std::holds_alternative<scene::ChromaKey>(m.kind)) out.flags |= F_KEYED;
    if (m.reflect) out.flags |= F_REFLECT;
    if (layer == DrawLayer::Sky) out.flags |= F_SKY;
    if (m.replace) out.flags |= F_REPLACE;
    if (tex.anim) {
        out.flags |= F_ANIM;
        if (m.animation != 0) out.flags |= F_ANIM_ENV;
        out.anim_first = tex.anim->first;
        out.anim_count = tex.anim->second;
    }
    if (const auto stand = stand_of(m)) out.flags |= F_STAND, out.stand = *stand;
    // A source code of 6 or a destination code of 4 sets F_NOFOG; only blended materials have
    // codes.
    if (const auto b = blend_codes(m); b && (b->first == 6 || b->second == 4)) out.flags |= F_NOFOG;
    out.pull = layer == DrawLayer::Decal ? std::max(m.pull, 0.001f) : 0.0f;
    out.env = m.reflect ? m.env : std::array<float, 4>{1, 1, 0, 0};
    return out;
}

BatchKey make_key(const scene::SceneMaterial& m, const texture_arrays::MaterialTexture& tex) {
    BatchKey k;
    const auto layer = draw_layer(m.layer);
    if (const auto b = blend_codes(m)) k.blend = std::array{b->first, b->second};
    // Sky maps to class 0, decal to 2 and late to 3. World and flagged layers get 4 when blended
    // and 1 otherwise, with flagged ones marked separately below.
    k.layer_class = layer == DrawLayer::Sky ? 0 : layer == DrawLayer::Decal ? 2 : layer == DrawLayer::Late ? 3 : k.blend ? 4 : 1;
    k.flagged = layer == DrawLayer::Flagged;
    k.cull = m.cull;
    k.clamp = {uint8_t(m.clamp_s), uint8_t(m.clamp_t)};
    k.bilinear = m.filter != 0;
    // Untextured materials use array 0xFFFF.
    k.array = tex.slot ? tex.slot->array : 0xFFFF;
    return k;
}

}  // namespace

DrawLayer draw_layer(scene::Layer layer) {
    switch (layer) {
        case scene::Layer::Sky: return DrawLayer::Sky;
        case scene::Layer::Decal:
        case scene::Layer::DecalStanding:
        case scene::Layer::Overlay: return DrawLayer::Decal;
        case scene::Layer::Water: return DrawLayer::Flagged;
        case scene::Layer::OnWater: return DrawLayer::Late;
        case scene::Layer::Main: break;
    }
    return DrawLayer::World;
}

std::optional<float> stand_of(const scene::SceneMaterial& m) {
    if (m.layer == scene::Layer::DecalStanding) return m.stand;
    return std::nullopt;
}

std::optional<std::pair<uint8_t, uint8_t>> blend_codes(const scene::SceneMaterial& m) {
    if (const auto* b = std::get_if<scene::Blend>(&m.kind)) return std::pair{uint8_t(b->src), uint8_t(b->dst)};
    return std::nullopt;
}

std::vector<DrawRange> append_mesh(const scene::SceneMesh& mesh, uint32_t slot, std::vector<chunks::VsIn>& vertices,
                                   std::vector<std::array<float, 3>>& normals, std::vector<uint32_t>& indices) {
    std::vector<DrawRange> out;
    // Maps a mesh vertex index to its appended position; it is cleared per group, so copies are
    // shared only within a group.
    std::unordered_map<uint32_t, uint32_t> seen;
    for (const auto& group : mesh.ranges) {
        seen.clear();
        const auto before = static_cast<uint32_t>(indices.size());
        const auto vertex = [&](uint32_t v) {
            // A repeated index reuses the earlier copy: triangles 0,1,2 and 2,1,3 in one group
            // append four vertices and six indices.
            const auto [it, fresh] = seen.try_emplace(v, static_cast<uint32_t>(vertices.size()));
            if (fresh) {
                const auto& src = mesh.vertices[v];
                vertices.push_back({src.position, src.uv, src.colour, slot, group.material});
                normals.push_back(src.normal);
            }
            indices.push_back(it->second);
        };
        chunks::for_each_triangle(mesh, group, [&](uint32_t a, uint32_t b, uint32_t c) {
            vertex(a);
            vertex(b);
            vertex(c);
        });
        const auto added = static_cast<uint32_t>(indices.size()) - before;
        // first is absolute in the shared index list, and groups with no triangles get no range.
        if (added) out.push_back({group.material, before, added});
    }
    return out;
}

d3d::UploadCounts upload_counts(const UploadStats& s) {
    return {.textures = s.textures, .arrays = s.arrays, .texture_bytes = s.texture_bytes, .materials = s.materials,
            .batches = s.batches, .chunks = s.chunks, .static_triangles = s.static_triangles,
            .mesh_triangles = s.mesh_triangles, .vertices = s.vertices, .milliseconds = s.milliseconds};
}

std::expected<UploadPlan, std::string> plan_upload(const scene::NativeScene& scene) {
    auto textures = texture_arrays::plan_textures(scene);
    if (!textures) return std::unexpected(textures.error());
    UploadPlan p;
    p.textures = std::move(*textures);
    const auto material_count = static_cast<uint32_t>(scene.materials.size());

    std::vector<BatchKey> keys;
    for (uint32_t m = 0; m < material_count; ++m) {
        const auto& mat = scene.materials[m];
        p.mats.push_back(make_mat(mat, p.textures.materials[m]));
        keys.push_back(make_key(mat, p.textures.materials[m]));
        p.reflects.push_back(mat.reflect ? 1 : 0);
    }
    // One default Mat keeps the material list non-empty.
    if (p.mats.empty()) p.mats.emplace_back();
    p.batches = keys;
    // After stable_sort and unique, each distinct key appears once in ascending order, so
    // lower_bound finds each material's own key: keys B,A,B give batches A,B and material_batch
    // 1,0,1.
    std::ranges::stable_sort(p.batches);
    p.batches.erase(std::unique(p.batches.begin(), p.batches.end()), p.batches.end());
    for (const auto& k : keys) {
        p.material_batch.push_back(static_cast<uint32_t>(std::ranges::lower_bound(p.batches, k) - p.batches.begin()));
    }

    uint64_t mesh_triangles = 0;
    for (const auto& mesh : scene.meshes) {
        MeshDraws d;
        // Mesh vertices take slot 0 and come before every chunk vertex.
        d.ranges = append_mesh(mesh, 0, p.vertices, p.normals, p.indices);
        for (const auto& r : d.ranges) mesh_triangles += r.count / 3;
        std::vector<std::array<float, 3>> positions;
        positions.reserve(mesh.vertices.size());
        for (const auto& v : mesh.vertices) positions.push_back(v.position);
        std::tie(d.centre, d.radius) = chunks::bounds(positions);
        p.meshes.push_back(std::move(d));
    }

    // Materials out of range fall back to batch 0.
    const auto batch_of = [&](uint32_t m) { return m < material_count ? p.material_batch[m] : 0u; };
    auto ch = chunks::build_chunks(scene, batch_of);
    // Bases come only from materials whose batch has layer class 1.
    p.bases = chunks::static_bases(scene, ch, [&](uint32_t m) { return m < material_count && p.batches[p.material_batch[m]].layer_class == 1; });
    p.base_ranges = chunks::base_ranges(p.bases, scene.statics.size());

    const auto mesh_vertices = static_cast<uint32_t>(p.vertices.size());
    const auto mesh_indices = static_cast<uint32_t>(p.indices.size());
    p.vertices.insert(p.vertices.end(), ch.vertices.begin(), ch.vertices.end());
    p.normals.insert(p.normals.end(), ch.normals.begin(), ch.normals.end());
    // Chunk indices start from 0, so each is shifted past the mesh vertices: with 100 mesh
    // vertices, index 5 becomes 105.
    for (uint32_t i : ch.indices) p.indices.push_back(i + mesh_vertices);
    p.merged = std::move(ch.draws);
    for (auto& d : p.merged) d.first += mesh_indices;
    p.chunk_records = std::move(ch.records);
    p.chunk_statics = std::move(ch.chunk_statics);
    p.statics = std::move(ch.statics);
    p.frame_slices = p.textures.frame_slices;

    // Only reflecting materials read normals: the list ends at the last vertex that uses one.
    size_t keep = 0;
    // Scans from the end. keep is one past the last reflecting vertex, or 0 when no vertex
    // reflects, which empties the list.
    for (size_t v = p.vertices.size(); v-- > 0;) {
        const uint32_t m = p.vertices[v].material;
        if (m < material_count && scene.materials[m].reflect) {
            keep = v + 1;
            break;
        }
    }
    p.normals.resize(std::min(keep, p.normals.size()));

    auto& s = p.stats;
    s.textures = static_cast<uint32_t>(scene.textures.size());
    s.arrays = static_cast<uint32_t>(p.textures.arrays.size());
    s.texture_bytes = p.textures.bytes;
    s.materials = material_count;
    s.animated = p.textures.animated;
    s.batches = static_cast<uint32_t>(p.batches.size());
    s.chunks = static_cast<uint32_t>(p.chunk_records.size());
    s.static_triangles = ch.indices.size() / 3;
    s.mesh_triangles = mesh_triangles;
    s.vertices = static_cast<uint32_t>(p.vertices.size());
    s.normals = static_cast<uint32_t>(p.normals.size());
    s.base_triangles = static_cast<uint32_t>(p.bases.size() / 3);

    // Placeholders are added after the counts, so an empty scene keeps zero stats while each of
    // its buffers still holds one element.
    if (p.normals.empty()) p.normals.push_back({});
    if (p.vertices.empty()) p.vertices.emplace_back();
    if (p.indices.empty()) p.indices.push_back(0);
    if (p.statics.empty()) p.statics.push_back({});
    if (p.frame_slices.empty()) p.frame_slices.push_back(0);
    return p;
}

}  // namespace qv::upload
