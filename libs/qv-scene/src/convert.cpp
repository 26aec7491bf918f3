/*
 * Turns the game's placed model parts into a scene mesh and its materials. convert_model walks
 * each placement's part, transforms its vertices with their normals and texture coordinates, and
 * splits each polygon into a fan of triangles filed under a material index. A material is looked
 * up in materials_by_key or else built by make_material. make_material uses routine_kind to map
 * the entry's type word to a draw-routine mode, then resolves the texture frames. Problems are
 * counted in ctx.counters instead of stopping the conversion, and at the end the per-material
 * lists are joined and each polygon gets its first index.
 */
#include "convert.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string_view>

#include "textures.hpp"

namespace qv::extract {
namespace {

using scene::BlendFactor;
using scene::ExtractKind;

// Widens to double before subtracting, so cross products of nearby float positions lose less
// precision.
std::array<double, 3> sub(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return {double{a[0]} - b[0], double{a[1]} - b[1], double{a[2]} - b[2]};
}
std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Angle in degrees between the normals of two triangles; 0 when either has zero length.
double angle_between(const std::array<double, 3>& n1, const std::array<double, 3>& n2) {
    const double l1 = std::sqrt(dot(n1, n1)), l2 = std::sqrt(dot(n2, n2));
    if (l1 == 0 || l2 == 0) return 0;
    // Clamping keeps acos defined when rounding pushes the cosine just past ±1; normals (0,0,1)
    // and (0,1,1) give 45.
    return std::acos(std::clamp(dot(n1, n2) / (l1 * l2), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// The frame list at `list`: its record numbers, when the header, a count of at most 256 and
// the numbers are readable.
std::optional<std::vector<uint32_t>> read_frame_list(guestview::ReadableRanges& r, uint32_t list) {
    // The count is the first word and the record numbers start 8 bytes in; a count of 0 gives an
    // empty list.
    const auto count = r.read_u32(list);
    if (!count || !r.covers(list, 8) || *count > textures::kMaxFrames) return std::nullopt;
    std::vector<uint32_t> ids(*count);
    if (!r.read(list + 8u, std::as_writable_bytes(std::span(ids)))) return std::nullopt;
    return ids;
}

struct NewMaterial {
    uint32_t index = 0;
    uint8_t mode = 0;
};

// Fills a SceneMaterial from the entry of key and appends it to the scene. Its mode goes to
// material_routines at the same index and the key to materials_by_key, so each key is made once.
// Types with no mode are counted and yield nullopt.
std::optional<NewMaterial> make_material(ExtractContext& ctx, const world::WorldModel& model, const MaterialKey& key,
                                         ExtractKind kind) {
    auto& c = ctx.counters;
    auto& r = ctx.ranges;
    const uint32_t e = key.entry;
    // The entry must have 32 readable bytes; its first word is the type.
    if (!r.covers(e, 32)) return std::nullopt;
    const uint32_t type = *r.read_u32(e);
    const auto mode = routine_kind(r.view(), type);
    if (!mode) {
        ++c.types_without_mode[type];
        return std::nullopt;
    }
    // Frames: record numbers, and their textures.
    std::vector<uint32_t> ids;
    // Mode 2 takes its colour from the polygon, so no frames are read. Mode 5 reads its list from
    // the environment library through the offset in the library's second word, when the library's
    // low 28 bits are nonzero. Otherwise the entry's second word is an offset into the model's
    // material block, and 0 means no list.
    if (*mode != 2) {
        std::optional<std::vector<uint32_t>> list;
        if (*mode == 5 && (ctx.env_library & 0x0FFFFFFF) != 0) {
            if (const auto off = r.read_u32(ctx.env_library + 4u)) list = read_frame_list(r, ctx.env_library + *off);
        } else if (const uint32_t off = *r.read_u32(e + 4u); off != 0) {
            list = read_frame_list(r, model.material_block + off);
        }
        if (list) ids = std::move(*list);
    }
    std::vector<uint32_t> frames, frame_ids;
    // A record number that is out of range or has no texture is counted. After a found frame, it
    // repeats the first frame so the frame count holds; before any, it is dropped. Ids 9, 4, 7
    // with 4 missing give frames t9, t9, t7 and frame_ids 9, 7.
    for (uint32_t id : ids) {
        const auto it = id < textures::kRecordCount ? ctx.state.texture_of_record.find(id) : ctx.state.texture_of_record.end();
        if (it != ctx.state.texture_of_record.end()) {
            frames.push_back(it->second);
            frame_ids.push_back(id);
        } else {
            ++c.frames_without_record;
            if (!frames.empty()) frames.push_back(frames.front());
        }
    }
    scene::SceneMaterial m;
    m.pull = key.pull;
    m.cull = key.cull;
    // Smoke is a standing decal, shadows and marks are decals, and everything else is Main; mode 7
    // becomes a decal for every kind but smoke.
    m.layer = kind == ExtractKind::Smoke ? scene::Layer::DecalStanding
              : (kind == ExtractKind::Shadow || kind == ExtractKind::Marks) ? scene::Layer::Decal
                                                                            : scene::Layer::Main;
    if (*mode == 7 && kind != ExtractKind::Smoke) m.layer = scene::Layer::Decal;
    // A mode other than 2 with no frames is counted and still made, as an untextured material.
    const bool textured = !frames.empty() && *mode != 2;
    if (*mode != 2 && frames.empty()) ++c.untextured_textured;
    if (textured) {
        m.textured = 1;
        m.texture = frames.front();
        m.replace = 1;
        m.filter = 1;
        // Mode 5 wraps its texture coordinates; every other textured mode clamps them.
        m.clamp_s = m.clamp_t = *mode == 5 ? 0 : 1;
        const auto first = textures::read_record(r.view(), frame_ids.front());
        switch (*mode) {
            case 1:
            case 3: {
                // Counts materials whose frames disagree on the chroma key; only the first frame's
                // key is used.
                for (uint32_t id : frame_ids) {
                    if (textures::read_record(r.view(), id).chroma != first.chroma) {
                        ++c.keyed_with_other_keys;
                        break;
                    }
                }
                bool has_key = false;
                if (const auto decoded = textures::decode_record(r.view(), first)) {
                    for (uint32_t w : textures::to_rgba(*decoded)) {
                        // Swaps the low and third bytes of each texel to compare with the key's
                        // low 24 bits: 0xFF112233 becomes 0x332211.
                        const uint32_t rgb = (w & 0xFF) << 16 | (w & 0xFF00) | ((w >> 16) & 0xFF);
                        if (rgb == (first.chroma & 0xFFFFFF)) {
                            has_key = true;
                            break;
                        }
                    }
                }
                // A key matched by no texel of the first frame, or a frame that fails to decode,
                // adds a warning line; the material is still made.
                if (!has_key) ctx.key_warnings.push_back(fmt::format("record {} key {:06x}", first.id, first.chroma));
                if (*mode == 1) {
                    m.kind = scene::ChromaKey{first.chroma};
                } else {
                    m.kind = scene::Blend{BlendFactor::One, BlendFactor::SrcColor};
                    ++c.mode3_materials;
                }
                break;
            }
            case 5: m.reflect = 1; break;
            case 6: m.kind = scene::Blend{BlendFactor::SrcAlpha, BlendFactor::InvSrcAlpha}; break;
            case 7:
                // Mode 7 multiplies by the destination when the first record's grey field is
                // nonzero, and otherwise blends by source alpha.
                m.kind = first.grey != 0 ? scene::Blend{BlendFactor::DstColor, BlendFactor::SrcColor}
                                         : scene::Blend{BlendFactor::SrcAlpha, BlendFactor::InvSrcAlpha};
                break;
            default: break;
        }
        // A single frame needs no entries. Two or more are appended to the scene's frame list with
        // their start and count, and mode 5 materials are flagged as animated.
        if (frames.size() >= 2) {
            m.first_frame = static_cast<uint32_t>(ctx.scene.frame_entries.size());
            m.frame_count = static_cast<uint32_t>(frames.size());
            ctx.scene.frame_entries.insert(ctx.scene.frame_entries.end(), frames.begin(), frames.end());
            m.animation = *mode == 5 ? 1 : 0;
        }
    } else if (*mode == 2 && kind != ExtractKind::World && ctx.dyn_cull == DynCull::Flat) {
        m.cull = 0;
    }
    // The index is the position in both scene.materials and material_routines, and convert_model
    // reads the mode back from there for keys already made.
    const auto index = static_cast<uint32_t>(ctx.scene.materials.size());
    ctx.scene.materials.push_back(m);
    ctx.state.material_routines.push_back(*mode);
    ++c.materials_per_mode[*mode];
    ctx.materials_by_key.emplace(key, index);
    return NewMaterial{index, *mode};
}

}  // namespace

size_t MaterialKeyHash::operator()(const MaterialKey& k) const {
    // Packs entry, cull and the bits of pull into one 64-bit value: entry takes the high half,
    // cull is shifted to bit 24, and pull is XORed into the low half.
    return std::hash<uint64_t>{}(uint64_t{k.entry} << 32 ^ uint64_t{k.cull} << 24 ^ std::bit_cast<uint32_t>(k.pull));
}

DynCull dyn_cull_from_env() {
    // Computed once per process, so later changes to QV_DYN_CULL are not seen. Unset or any other
    // value means On, "0" means Off and "flat" means Flat.
    static const DynCull value = [] {
        const char* v = std::getenv("QV_DYN_CULL");
        if (!v) return DynCull::On;
        const std::string_view s(v);
        return s == "0" ? DynCull::Off : s == "flat" ? DynCull::Flat : DynCull::On;
    }();
    return value;
}

std::optional<uint8_t> routine_kind(const guestview::GuestView& v, uint32_t type) {
    // Only bits 4 to 8 may be set, so types run 0, 0x10 … 0x1F0, and 0x14 is rejected.
    if (type & ~0x1F0u) return std::nullopt;
    const auto slot = v.link_to_host(kMaterialTypeTable + type);
    if (!slot) return std::nullopt;
    const auto r = v.region(*slot);
    // The four bytes at the table slot must lie inside one readable region before they are read.
    if (!r || r->end < uint64_t{*slot} + 4) return std::nullopt;
    uint32_t routine;
    if (!v.read(*slot, std::as_writable_bytes(std::span(&routine, 1)))) return std::nullopt;
    // The slot holds a host address; once mapped back to a link address, its index in
    // kDrawRoutines is the mode.
    const auto link = v.host_to_link(routine);
    if (!link) return std::nullopt;
    for (size_t i = 0; i < kDrawRoutines.size(); ++i) {
        if (kDrawRoutines[i] == *link) return static_cast<uint8_t>(i);
    }
    return std::nullopt;
}

std::array<float, 3> transform_vec_f32(std::array<uint8_t, 3> rows, const std::array<std::array<double, 3>, 3>& m,
                                       const std::array<double, 3>& v) {
    std::array<float, 3> out;
    for (int k = 0; k < 3; ++k) {
        // rows chooses which matrix row produces each output component, reduced modulo 3 to stay
        // in range; {0, 1, 2} gives the plain product.
        const auto& row = m[rows[k] % 3];
        out[k] = static_cast<float>(row[0] * v[0] + row[1] * v[1] + row[2] * v[2]);
    }
    return out;
}

// Builds one mesh from the parts the placements select. Triangles are grouped by material,
// materials are made on first use, and each polygon records where its first triangle lands in the
// final index list.
ConvertedModel convert_model(ExtractContext& ctx, const std::map<uint32_t, std::optional<world::PartData>>& parts,
                             const world::WorldModel& model, const std::vector<scene::PartPlacement>& placements,
                             ExtractKind kind) {
    auto& c = ctx.counters;
    auto& r = ctx.ranges;
    ConvertedModel out;
    out.model = model.index;
    out.kind = kind;
    // Pull is 250 for shadows, 500 for smoke and 120 otherwise. World models always cull (2);
    // other models cull unless QV_DYN_CULL is 0.
    const float pull = kind == ExtractKind::Shadow ? 250.0f : kind == ExtractKind::Smoke ? 500.0f : 120.0f;
    const uint8_t cull = kind == ExtractKind::World ? 2 : ctx.dyn_cull == DynCull::Off ? 0 : 2;
    auto& vertices = out.mesh.vertices;

    // Triangles per material, and where each polygon's first triangle went.
    std::map<uint32_t, std::vector<uint32_t>> by_material;
    struct PolygonAt {
        size_t part, polygon;
        uint32_t position;
    };
    std::vector<PolygonAt> placed;

    for (const auto& placement : placements) {
        // Slots run 0 to 12. With a chosen level, that level's slot value is used; otherwise the
        // first nonzero value of levels 0 to 2. A value of 0 means no part.
        if (placement.slot >= 13) continue;
        uint32_t slot_value = 0;
        if (ctx.level) {
            slot_value = model.slots[*ctx.level % 3][placement.slot];
        } else {
            for (int level = 0; level < 3 && slot_value == 0; ++level) slot_value = model.slots[level][placement.slot];
        }
        if (slot_value == 0) continue;
        // Part data is keyed by model address plus slot value; parts that failed to read are
        // skipped.
        const auto it = parts.find(model.address + slot_value);
        if (it == parts.end() || !it->second) continue;
        const world::PartData& part = *it->second;
        if (out.name.empty()) out.name = part.name;
        const auto game_vertices = world::read_vertices(r, model.address + part.vertex_offset);
        if (!game_vertices) continue;
        const auto n = static_cast<uint32_t>(game_vertices->size());

        // Normals.
        std::vector<std::array<double, 3>> normals;
        if (n > 0) {
            const uint32_t at = model.address + part.normal_offset;
            // The normal block is a count word equal to the vertex count, then 12 bytes per
            // normal. A single normal whose length falls outside 0.9 to 1.1 discards all of the
            // part's normals.
            if (r.covers(at, 12ull * n + 4) && r.read_u32(at) == n) {
                normals.resize(n);
                bool ok = true;
                for (uint32_t k = 0; k < n && ok; ++k) {
                    for (int i = 0; i < 3; ++i) normals[k][i] = r.read_f32(at + 4 + 12 * k + 4 * i).value_or(0.0f);
                    const double len = std::sqrt(dot(normals[k], normals[k]));
                    ok = len >= 0.9 && len <= 1.1;
                }
                if (!ok) normals.clear();
            }
            if (!normals.empty()) ++c.parts_with_normals;
        }
        // Texture coordinates.
        const uint32_t uv_at = model.address + part.uv_offset;
        // Each vertex has 6 bytes, and its first two signed 16-bit values divided by 256 are the
        // coordinates, so 384 gives 1.5. A part with no vertices still needs 6 readable bytes.
        const bool has_uv = r.covers(uv_at, 6ull * std::max(n, 1u));
        if (!has_uv) ++c.parts_without_uv;

        scene::ConvertedPart cp;
        cp.slot = placement.slot;
        cp.address = part.address;
        cp.first_vertex = static_cast<uint32_t>(vertices.size());
        cp.vertex_count = n;
        const auto& rot = placement.affine.rotation;
        const auto& tr = placement.affine.translation;
        for (uint32_t k = 0; k < n; ++k) {
            const auto& g = (*game_vertices)[k];
            const std::array<double, 3> p{static_cast<double>(g.x), static_cast<double>(g.y), static_cast<double>(g.z)};
            scene::SceneVertex sv;
            // Positions get the placement's rotation and translation, while normals get only the
            // rotation.
            for (int i = 0; i < 3; ++i) sv.position[i] = static_cast<float>(dot(rot[i], p) + tr[i]);
            if (!normals.empty()) sv.normal = transform_vec_f32({0, 1, 2}, rot, normals[k]);
            if (has_uv) {
                sv.uv[0] = r.read_i16(uv_at + 6 * k).value_or(0) / 256.0f;
                sv.uv[1] = r.read_i16(uv_at + 6 * k + 2).value_or(0) / 256.0f;
            }
            vertices.push_back(sv);
        }

        const auto set = world::read_polygon_set(r, part);
        if (set) {
            for (uint32_t address : set->polygons) {
                const auto poly = world::read_polygon(r, address);
                if (!poly || poly->vertex_offsets.size() < 3) {
                    ++c.bad_polygons;
                    continue;
                }
                std::vector<uint32_t> idx;
                bool ok = true;
                for (uint16_t off : poly->vertex_offsets) {
                    // Vertex offsets are byte offsets into 6-byte vertices, so 18 is vertex 3. An
                    // offset that is not a multiple of 6, or that lies past the part's last
                    // vertex, rejects the polygon.
                    if (off % 6 || off / 6u >= n) {
                        ok = false;
                        break;
                    }
                    idx.push_back(cp.first_vertex + off / 6u);
                }
                if (!ok) {
                    ++c.bad_polygons;
                    continue;
                }
                // The polygon's material offset is signed and counts from the model's material
                // block. Keys also carry cull and pull, so one entry can yield several materials.
                const MaterialKey key{model.material_block + static_cast<uint32_t>(static_cast<int32_t>(poly->material_offset)),
                                      cull, pull};
                NewMaterial mat;
                if (const auto found = ctx.materials_by_key.find(key); found != ctx.materials_by_key.end()) {
                    // For a known key, the mode is read back from material_routines at the same
                    // index.
                    mat = {found->second, ctx.state.material_routines[found->second]};
                } else if (const auto made = make_material(ctx, model, key, kind)) {
                    mat = *made;
                } else {
                    ++c.bad_polygons;
                    continue;
                }
                // Mode 2 colours come from the 16-bit word at polygon offset 2, read as RGB565 and
                // expanded by shifting, so 0xF800 gives red 0xF8. Each vertex is copied, so a flat
                // colour does not reach other polygons that share it.
                if (mat.mode == 2) {
                    const uint16_t w = r.read_u16(address + 2).value_or(0);
                    const std::array<uint8_t, 4> colour{static_cast<uint8_t>((w >> 8) & 0xF8), static_cast<uint8_t>((w >> 3) & 0xFC),
                                                        static_cast<uint8_t>((w << 3) & 0xF8), 255};
                    for (auto& i : idx) {
                        scene::SceneVertex copy = vertices[i];
                        copy.colour = colour;
                        i = static_cast<uint32_t>(vertices.size());
                        vertices.push_back(copy);
                    }
                }
                auto& list = by_material[mat.index];
                const auto position = static_cast<uint32_t>(list.size());
                const size_t count = idx.size();
                std::array<double, 3> first_normal{};
                // Fans from the first vertex: a, b, c, d give (a, b, c) and (a, c, d). For
                // non-world models each later triangle's normal is compared with the first, and at
                // 5 degrees or more a reversed copy is added so the bent face shows from both
                // sides.
                for (size_t k = 2; k < count; ++k) {
                    list.insert(list.end(), {idx[0], idx[k - 1], idx[k]});
                    const auto nk = cross(sub(vertices[idx[k - 1]].position, vertices[idx[0]].position),
                                          sub(vertices[idx[k]].position, vertices[idx[0]].position));
                    if (k == 2) {
                        first_normal = nk;
                    } else if (kind != ExtractKind::World) {
                        const double angle = angle_between(first_normal, nk);
                        const int bucket = angle < 1 ? 0 : angle < 5 ? 1 : angle < 15 ? 2 : angle < 45 ? 3 : 4;
                        ++c.fan_angle_histogram[bucket];
                        if (angle >= 5) {
                            list.insert(list.end(), {idx[0], idx[k], idx[k - 1]});
                            ++c.made_double_sided;
                        }
                    }
                }
                // position is the length of the material's list before this polygon's triangles;
                // it is turned into a mesh index once the lists are joined.
                placed.push_back({out.parts.size(), cp.polygons.size(), position});
                cp.polygons.push_back({std::move(idx), poly->vertex_offsets, address, mat.index, 0});
            }
        }
        out.parts.push_back(std::move(cp));
    }

    // Join the material lists in increasing material index.
    std::map<uint32_t, uint32_t> start_of;
    // by_material is ordered, so ranges come out in increasing material index, each holding its
    // start, end and material.
    for (auto& [material, list] : by_material) {
        const auto first = static_cast<uint32_t>(out.mesh.indices.size());
        start_of[material] = first;
        out.mesh.indices.insert(out.mesh.indices.end(), list.begin(), list.end());
        out.mesh.ranges.push_back({first, static_cast<uint32_t>(out.mesh.indices.size()), material});
    }
    for (const auto& p : placed) {
        auto& poly = out.parts[p.part].polygons[p.polygon];
        // A polygon at position 6 in a material list starting at 120 gets first index 126.
        poly.first_index = start_of[poly.material] + p.position;
    }
    return out;
}

}  // namespace qv::extract
