/*
 * Renders material kinds as text and checks an extracted scene's cross-references. describe uses
 * factor_name for each blend factor. check_scene works through the sky, textures, frame entries,
 * materials, meshes, statics, part meshes and the extraction state in a fixed order. It returns a
 * message for the first violation it meets, or nullopt when none is found.
 */
#include "scene.hpp"

#include <fmt/format.h>

namespace qv::scene {

std::string_view factor_name(BlendFactor f) {
    static constexpr std::string_view kNames[] = {"Zero",     "One",      "SrcAlpha",    "InvSrcAlpha", "SrcColor",
                                                  "InvSrcColor", "DstColor", "InvDstColor", "DstAlpha", "InvDstAlpha"};
    const auto i = static_cast<size_t>(f);
    // Any value outside the ten table entries, such as a cast from a bad byte, prints as "?".
    return i < std::size(kNames) ? kNames[i] : "?";
}

std::string describe(const MaterialKind& kind) {
    if (std::holds_alternative<Opaque>(kind)) return "Opaque";
    // The doubled braces are fmt escapes that print literal braces.
    if (const auto* c = std::get_if<ChromaKey>(&kind)) return fmt::format("ChromaKey {{ key: {} }}", c->key);
    // After the two checks above, Blend is the only alternative left, so std::get cannot throw
    // here.
    const auto& b = std::get<Blend>(kind);
    return fmt::format("Blended(Blend {{ src: {}, dst: {} }})", factor_name(b.src), factor_name(b.dst));
}

std::optional<std::string> check_scene(const ExtractedScene& e) {
    // A scene flagged 2 passes regardless of what its lists hold.
    if (e.sky == 2) return std::nullopt;  // no scene: nothing else is valid
    const NativeScene& s = e.scene;
    if (e.sky > 2) return fmt::format("sky flag {}", e.sky);
    // Sky flag 0 needs no texture. Flag 1 must name an existing one.
    if (e.sky == 1 && e.sky_texture >= s.textures.size()) return fmt::format("sky texture {} of {}", e.sky_texture, s.textures.size());
    for (size_t t = 0; t < s.textures.size(); ++t) {
        const auto& tex = s.textures[t];
        if (tex.width == 0 || tex.height == 0) return fmt::format("texture {} is empty", t);
        // Format 0 holds one byte per texel and the others hold two. An 8 x 8 texture in format 2
        // must therefore carry 128 bytes. The uint64 product avoids wrapping for large sizes.
        const uint64_t bpt = tex.format == 0 ? 1 : 2;
        if (tex.format != 0 && tex.format != 2 && tex.format != 4) return fmt::format("texture {} format {}", t, tex.format);
        if (tex.texels.size() != uint64_t{tex.width} * tex.height * bpt) return fmt::format("texture {} has {} texel bytes", t, tex.texels.size());
        // A palette must be present exactly when the format is 0.
        if ((tex.format == 0) != tex.palette.has_value()) return fmt::format("texture {} palette", t);
    }
    for (size_t i = 0; i < s.frame_entries.size(); ++i) {
        if (s.frame_entries[i] >= s.textures.size()) return fmt::format("frame entry {} names texture {}", i, s.frame_entries[i]);
    }
    for (size_t m = 0; m < s.materials.size(); ++m) {
        const auto& mat = s.materials[m];
        if (mat.textured && mat.texture >= s.textures.size()) return fmt::format("material {} names texture {}", m, mat.texture);
        // Any animation value other than 2 requires at least two frames inside frame_entries. For
        // example, first_frame 3 with frame_count 2 needs five or more entries. The widening keeps
        // the sum from wrapping.
        if (mat.animation != 2 && (mat.frame_count < 2 || uint64_t{mat.first_frame} + mat.frame_count > s.frame_entries.size())) {
            return fmt::format("material {} frames {}+{}", m, mat.first_frame, mat.frame_count);
        }
    }
    for (size_t k = 0; k < s.meshes.size(); ++k) {
        const auto& mesh = s.meshes[k];
        if (mesh.indices.size() % 3) return fmt::format("mesh {} has {} indices", k, mesh.indices.size());
        for (uint32_t i : mesh.indices) {
            if (i >= mesh.vertices.size()) return fmt::format("mesh {} index {} of {} vertices", k, i, mesh.vertices.size());
        }
        for (const auto& r : mesh.ranges) {
            // Both range bounds must fall on triangle boundaries, so a range that passes here
            // loses nothing to transform_faces' rounding.
            if (r.first > r.end || r.end > mesh.indices.size() || r.first % 3 || r.end % 3) {
                return fmt::format("mesh {} range {}..{} of {}", k, r.first, r.end, mesh.indices.size());
            }
            if (r.material >= s.materials.size()) return fmt::format("mesh {} names material {}", k, r.material);
        }
    }
    for (size_t i = 0; i < s.statics.size(); ++i) {
        if (s.statics[i].mesh >= s.meshes.size()) return fmt::format("static {} names mesh {}", i, s.statics[i].mesh);
    }
    // From here on the checks require the side lists to be index-parallel to the scene lists they
    // describe.
    if (e.static_metas.size() != s.statics.size()) return "static metas not parallel to the statics";
    for (const auto& p : e.part_meshes) {
        // The message reports model, part and mesh, whichever of the three limits failed.
        if (p.mesh >= s.meshes.size() || p.part > 12 || p.level > 2) return fmt::format("part mesh {}/{} mesh {}", p.model, p.part, p.mesh);
    }
    const auto& st = e.state;
    if (st.mesh_sources.size() != s.meshes.size()) return "mesh sources not parallel to the meshes";
    if (st.static_addresses.size() != s.statics.size()) return "static addresses not parallel to the statics";
    if (st.material_routines.size() != s.materials.size()) return "routine kinds not parallel to the materials";
    if (st.ground.size() != s.statics.size()) return "ground records not parallel to the statics";
    // Unordered maps iterate in an unspecified order, so with several bad entries the one reported
    // may differ between runs.
    for (const auto& [id, t] : st.texture_of_record) {
        if (t >= s.textures.size()) return fmt::format("record {} maps to texture {}", id, t);
    }
    for (const auto& [key, m] : st.part_mesh_of) {
        if (m >= s.meshes.size()) return fmt::format("part {}/{} maps to mesh {}", key.first, key.second, m);
    }
    return std::nullopt;
}

}  // namespace qv::scene
