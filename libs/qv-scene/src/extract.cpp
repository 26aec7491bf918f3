#include "extract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "objects.hpp"
#include "textures.hpp"
#include "water.hpp"
#include "world.hpp"

namespace qv::extract {
namespace {

using scene::ExtractKind;
using Clock = std::chrono::steady_clock;
constexpr double kAngleUnit = 0.0030679615757712823;

struct StaticRecord {
    scene::Placement placement;
    uint32_t mesh = 0;
    int32_t phase = -1;
    uint16_t row = 0, column = 0;
    uint32_t address = 0;
    bool track_section = false;
};

std::optional<std::vector<scene::PartPlacement>> read_placements(ExtractContext& ctx, const world::GameWorld& w,
                                                                 const world::WorldModel& m) {
    auto& r = ctx.ranges;
    if (m.part_count > 1) ++ctx.counters.multi_part_world_models;
    std::vector<scene::PartPlacement> out;
    for (uint32_t j = 0; j < std::min<uint32_t>(m.part_count, 13); ++j) {
        if (m.slots[0][j] == 0 && m.slots[1][j] == 0 && m.slots[2][j] == 0) continue;
        const auto offset = r.read_u32(m.address + m.slots[0][j] + 12u);
        if (!offset) return std::nullopt;
        const uint32_t block = m.address + *offset;
        scene::PartPlacement p;
        p.slot = j;
        if (m.anim < 0) {
            std::array<uint32_t, 6> v;
            if (!r.read(block + 4u, std::as_writable_bytes(std::span(v)))) return std::nullopt;
            const uint32_t a1 = v[0] & 0x7FF, a2 = v[1] & 0x7FF, a3 = v[2] & 0x7FF;
            if (a1 || a2 || a3 || v[3] || v[4] || v[5]) {
                ++ctx.counters.placed_parts;
                p.affine.rotation = angle_rotation(a1, a2, a3);
                for (int i = 0; i < 3; ++i) p.affine.translation[i] = static_cast<int32_t>(v[3 + i]);
            }
        } else {
            ++ctx.counters.animated;
            // Signed 32-bit product with wrap-around, arithmetic shift.
            const auto product = static_cast<int32_t>(w.clock * static_cast<uint32_t>(m.anim));
            const int32_t f = product >> 16;
            const uint32_t frame = block + 28u + 48u * static_cast<uint32_t>(f);
            std::array<int16_t, 12> e;
            if (!r.read(frame, std::as_writable_bytes(std::span(e)))) return std::nullopt;
            constexpr double k = 1.0 / 16384.0;
            for (int i = 0; i < 3; ++i) {
                p.affine.rotation[i] = {e[i] * k, e[3 + i] * k, e[6 + i] * k};
                p.affine.translation[i] = e[9 + i];
            }
        }
        out.push_back(p);
    }
    return out;
}

ExtractKind kind_of_name(std::string_view name) {
    if (name.starts_with("auto")) return ExtractKind::Car;
    if (name.starts_with("ashadow")) return ExtractKind::Shadow;
    if (name.starts_with("asmoke") || name.starts_with("a2smoke")) return ExtractKind::Smoke;
    if (name.starts_with("aztri") || name.starts_with("az1tri")) return ExtractKind::Marks;
    return ExtractKind::Other;
}

int32_t floor_cell(double v) {
    if (std::isnan(v)) return 0;
    const double c = std::floor(v / 1024.0);
    if (c >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (c <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(c);
}

uint64_t cell_key(int32_t x, int32_t z) { return uint64_t{static_cast<uint32_t>(x)} << 32 | static_cast<uint32_t>(z); }

template <typename Map>
std::string map_text(const Map& m) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
        s += fmt::format("{}{}: {}", first ? "" : ", ", k, v);
        first = false;
    }
    return s + "}";
}

void append_mesh(ExtractContext& ctx, scene::SceneMesh mesh, scene::MeshSource source) {
    if (mesh.indices.empty()) ++ctx.counters.empty_meshes;
    ctx.scene.meshes.push_back(std::move(mesh));
    ctx.state.mesh_sources.push_back(std::move(source));
}

uint32_t append_converted(ExtractContext& ctx, ConvertedModel m) {
    const auto index = static_cast<uint32_t>(ctx.scene.meshes.size());
    append_mesh(ctx, std::move(m.mesh), scene::MeshSource{std::move(m.name), std::move(m.parts), m.model, m.kind});
    return index;
}

}  // namespace

std::array<std::array<double, 3>, 3> angle_rotation(uint32_t a, uint32_t b, uint32_t c) {
    const double A = (a & 0x7FF) * kAngleUnit, B = (b & 0x7FF) * kAngleUnit, C = (c & 0x7FF) * kAngleUnit;
    const double sA = std::sin(A), cA = std::cos(A), sB = std::sin(B), cB = std::cos(B), sC = std::sin(C), cC = std::cos(C);
    return {{{cB * cC - sA * sB * sC, -sA * sB * cC - cB * sC, -cA * sB},
             {cA * sC, cA * cC, -sA},
             {sB * cC + sA * cB * sC, sA * cB * cC - sB * sC, cA * cB}}};
}

std::string distinct_names(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string s;
    for (size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + names[i];
    return s;
}

std::vector<scene::GroundRecord> ground_test(const scene::NativeScene& scene, const std::vector<bool>& track_sections) {
    using P = std::array<double, 3>;
    struct Tri {
        P a, b, c;
        uint32_t owner;
    };
    const size_t n = scene.statics.size();
    std::vector<Tri> tris;
    std::vector<std::vector<P>> world(n);
    for (size_t s = 0; s < n; ++s) {
        const auto& st = scene.statics[s];
        const auto& mesh = scene.meshes[st.mesh];
        auto& wv = world[s];
        wv.reserve(mesh.vertices.size());
        for (const auto& v : mesh.vertices) wv.push_back(scene::transform_point(st.placement, v.position));
        for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
            tris.push_back({wv[mesh.indices[i]], wv[mesh.indices[i + 1]], wv[mesh.indices[i + 2]], static_cast<uint32_t>(s)});
        }
    }
    std::unordered_map<uint64_t, std::vector<uint32_t>> grid;
    for (size_t t = 0; t < tris.size(); ++t) {
        const auto& tr = tris[t];
        const int32_t x0 = floor_cell(std::min({tr.a[0], tr.b[0], tr.c[0]}));
        const int32_t x1 = std::min<int64_t>(floor_cell(std::max({tr.a[0], tr.b[0], tr.c[0]})), int64_t{x0} + 64);
        const int32_t z0 = floor_cell(std::min({tr.a[2], tr.b[2], tr.c[2]}));
        const int32_t z1 = std::min<int64_t>(floor_cell(std::max({tr.a[2], tr.b[2], tr.c[2]})), int64_t{z0} + 64);
        for (int64_t x = x0; x <= x1; ++x) {
            for (int64_t z = z0; z <= z1; ++z) grid[cell_key(static_cast<int32_t>(x), static_cast<int32_t>(z))].push_back(static_cast<uint32_t>(t));
        }
    }
    std::vector<scene::GroundRecord> records(n);
    std::vector<std::vector<std::vector<uint32_t>>> supporters(n);  // per static, per base point
    for (size_t s = 0; s < n; ++s) {
        const auto& wv = world[s];
        double lowest = std::numeric_limits<double>::max();
        for (const auto& p : wv) lowest = std::min(lowest, p[1]);
        std::vector<P> found;
        for (const auto& p : wv) {
            if (p[1] <= lowest + 50) found.push_back(p);
        }
        std::vector<P> base;
        if (found.size() > 16) {
            for (size_t i = 0; i < 16; ++i) base.push_back(found[i * found.size() / 16]);
        } else {
            base = std::move(found);
        }
        std::vector<double> gaps;
        auto& sup = supporters[s];
        sup.resize(base.size());
        uint32_t supported = 0;
        for (size_t k = 0; k < base.size(); ++k) {
            const auto& p = base[k];
            std::optional<double> nearest;
            const auto it = grid.find(cell_key(floor_cell(p[0]), floor_cell(p[2])));
            if (it != grid.end()) {
                for (uint32_t t : it->second) {
                    const auto& tr = tris[t];
                    if (tr.owner == s) continue;
                    const auto &A = tr.a, &B = tr.b, &C = tr.c;
                    const double den = (B[2] - C[2]) * (A[0] - C[0]) + (C[0] - B[0]) * (A[2] - C[2]);
                    if (!(std::abs(den) >= 1e-6)) continue;
                    const double wA = ((B[2] - C[2]) * (p[0] - C[0]) + (C[0] - B[0]) * (p[2] - C[2])) / den;
                    const double wB = ((C[2] - A[2]) * (p[0] - C[0]) + (A[0] - C[0]) * (p[2] - C[2])) / den;
                    const double wC = 1 - wA - wB;
                    if (!(wA >= -1e-6 && wB >= -1e-6 && wC >= -1e-6)) continue;
                    const double h = wC * C[1] + (wA * A[1] + wB * B[1]);
                    const double gap = p[1] - h;
                    if (!nearest || std::abs(gap) < std::abs(*nearest)) nearest = gap;
                    if (gap >= -1000 && gap <= 200 && std::find(sup[k].begin(), sup[k].end(), tr.owner) == sup[k].end()) {
                        sup[k].push_back(tr.owner);
                    }
                }
            }
            gaps.push_back(nearest.value_or(std::numeric_limits<double>::infinity()));
            if (!sup[k].empty()) ++supported;
        }
        std::sort(gaps.begin(), gaps.end());
        auto& rec = records[s];
        rec.base_points = static_cast<uint32_t>(base.size());
        if (!gaps.empty() && std::isfinite(gaps[gaps.size() / 2])) {
            rec.has_gap = 1;
            rec.median_gap = gaps[gaps.size() / 2];
        }
        rec.supported = supported;
        rec.track_section = rec.grounded = s < track_sections.size() && track_sections[s];
    }
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t s = 0; s < n; ++s) {
            auto& rec = records[s];
            uint32_t on = 0;
            for (const auto& point : supporters[s]) {
                for (uint32_t o : point) {
                    if (records[o].grounded) {
                        ++on;
                        break;
                    }
                }
            }
            rec.on_grounded = on;
            if (!rec.grounded && rec.base_points > 0 && static_cast<double>(on) >= 0.5 * rec.base_points) {
                rec.grounded = 1;
                changed = true;
            }
        }
    }
    return records;
}

std::string ground_test_summary(const std::vector<scene::GroundRecord>& records) {
    static constexpr const char* kBuckets[] = {"<-2000",  "-2000..-1000", "-1000..-500", "-500..-200", "-200..-50",
                                               "-50..0",  "0..50",        "50..200",     "200..500",   "500..1000",
                                               "1000..2000", ">=2000",    "none"};
    static constexpr double kBounds[] = {-2000, -1000, -500, -200, -50, 0, 50, 200, 500, 1000, 2000};
    std::array<uint64_t, 13> hist{};
    uint64_t grounded = 0, tracks = 0, by_support = 0;
    for (const auto& r : records) {
        grounded += r.grounded;
        tracks += r.track_section;
        if (r.track_section || (r.base_points > 0 && static_cast<double>(r.supported) >= 0.5 * r.base_points)) ++by_support;
        if (!r.has_gap) {
            ++hist[12];
            continue;
        }
        size_t b = 11;
        for (size_t i = 0; i < std::size(kBounds); ++i) {
            if (r.median_gap < kBounds[i]) {
                b = i;
                break;
            }
        }
        ++hist[b];
    }
    std::string h;
    for (size_t i = 0; i < hist.size(); ++i) h += fmt::format("{}{}: {}", i ? ", " : "", kBuckets[i], hist[i]);
    return fmt::format(
        "extract: ground test (base points within {} of the lowest, at most {}; a surface supports one at most {} below or {} "
        "above; grounded = track section, or at least {} % of the base points on grounded statics): {} of {} grounded ({} "
        "track sections; {} by the support test without propagation); objects by median signed gap to the nearest surface "
        "below [{}]",
        50, 16, 200, 1000, 50, grounded, records.size(), tracks, by_support, h);
}

scene::ExtractedScene build_scene(const guestview::GuestView& view, ExtractMode mode, const BuildOptions& options,
                                  sink::Sink& log) {
    const auto t0 = Clock::now();
    scene::ExtractedScene result;
    guestview::ReadableRanges ranges(view, options.budget);
    auto refuse = [&](std::string text) {
        log.write(sink::Warn, text);
        return scene::ExtractedScene{};  // sky 2
    };

    // 1. The world.
    auto read = world::read_world(ranges, mode != ExtractMode::MenuObjects);
    if (!read) return refuse(fmt::format("extract: the world cannot be read: {}", read.error()));
    const world::GameWorld& w = *read;
    // 2. Cell objects.
    size_t cell_objects = 0;
    for (const auto& o : w.objects) cell_objects += o.source.from_cell;
    if (mode == ExtractMode::Race && cell_objects == 0) return refuse("extract: no world objects");

    ExtractContext ctx(ranges, result.scene, result.state);
    ctx.dyn_cull = options.dyn_cull;
    // 3. Environment-map library.
    ctx.env_library = guestview::link_u32(view, textures::kEnvLibrary).value_or(0);

    // 4. Textures.
    for (const auto& rec : textures::read_records(view, 0, textures::kRecordCount)) {
        auto d = textures::decode_record(view, rec);
        if (!d) {
            ++ctx.counters.records_not_exported;
            continue;
        }
        scene::TextureEntry t;
        t.format = d->kind == textures::TexelKind::P8 ? 0 : d->kind == textures::TexelKind::RGB565 ? 2 : 4;
        if (d->kind == textures::TexelKind::P8) t.palette = d->palette;
        t.texels = std::move(d->texels);
        t.width = d->width;
        t.height = d->height;
        result.state.texture_of_record[rec.id] = static_cast<uint32_t>(result.scene.textures.size());
        result.scene.textures.push_back(std::move(t));
    }

    // 5. Sky.
    result.sky = 0;
    if (mode != ExtractMode::MenuObjects && options.texture_memory) {
        std::array<uint32_t, 4> info{};
        guestview::read_link(view, kSkySmallLod, std::as_writable_bytes(std::span(info)));
        const uint32_t tmu_address = guestview::link_u32(view, kSkyTmuAddress).value_or(0);
        if ((info[3] & 15) == 10 && (info[0] & 15) == (info[1] & 15)) {
            const auto size = textures::level_size(info[0] & 15, info[2] & 7);
            const uint64_t bytes = uint64_t{size.width} * size.height * 2;
            const auto image = *options.texture_memory;
            if (uint64_t{tmu_address} + bytes <= image.size()) {
                scene::TextureEntry t;
                t.format = 2;
                t.texels.assign(image.begin() + tmu_address, image.begin() + static_cast<std::ptrdiff_t>(tmu_address + bytes));
                uint64_t h = 0xCBF29CE484222325ull;
                for (uint8_t b : t.texels) h = (h ^ b) * 0x100000001B3ull;
                result.state.sky_hash = h;
                t.width = size.width;
                t.height = size.height;
                result.sky = 1;
                result.sky_texture = static_cast<uint32_t>(result.scene.textures.size());
                result.scene.textures.push_back(std::move(t));
            }
        }
    }
    const auto t_textures = Clock::now();

    // 6. World objects.
    std::unordered_map<uint32_t, std::optional<uint32_t>> world_models;  // model -> mesh
    std::vector<StaticRecord> statics;
    uint32_t world_model_count = 0;
    uint64_t world_triangles = 0;
    for (const auto& o : w.objects) {
        if (!o.source.from_cell) continue;
        auto found = world_models.find(o.model);
        if (found == world_models.end()) {
            std::optional<uint32_t> mesh;
            if (o.model < w.models.size() && w.models[o.model].present) {
                const auto& m = w.models[o.model];
                if (const auto placements = read_placements(ctx, w, m)) {
                    ctx.level.reset();
                    auto converted = convert_model(ctx, w.parts, m, *placements, ExtractKind::World);
                    world_triangles += converted.mesh.indices.size() / 3;
                    ++world_model_count;
                    mesh = append_converted(ctx, std::move(converted));
                }
            }
            found = world_models.emplace(o.model, mesh).first;
        }
        if (!found->second) {
            ++ctx.counters.missing_models;
            continue;
        }
        StaticRecord s;
        for (int i = 0; i < 3; ++i) s.placement.origin[i] = o.position[i];
        const auto rot = angle_rotation(o.angles[0], o.angles[1], o.angles[2]);
        for (int i = 0; i < 3; ++i) {
            for (int k = 0; k < 3; ++k) s.placement.basis[i][k] = static_cast<float>(rot[i][k]);
        }
        s.mesh = *found->second;
        const auto word = static_cast<int32_t>(o.word8);
        s.phase = word < 0 ? -1 : (o.word8 & 0x180000) ? static_cast<int32_t>((o.word8 >> 2) & 0xFFFF) : static_cast<int32_t>(o.word8 >> 2);
        s.row = o.source.cell.row;
        s.column = o.source.cell.column;
        s.address = o.address;
        s.track_section = o.source.cell.list == 0;
        if (o.flags & 0x8000) ++ctx.counters.world_billboards;
        statics.push_back(s);
        if (ranges.exhausted()) break;
    }
    if (ranges.exhausted()) return refuse(fmt::format("extract: the world cannot be read: {}", ranges.error()));
    const auto t_world = Clock::now();

    // 7. Scene-table kinds.
    std::map<uint32_t, ExtractKind> kinds;
    for (const auto& o : w.objects) {
        if (!o.source.from_cell) kinds.emplace(o.model, kind_of_name(o.name));
    }
    if (mode != ExtractMode::Race) {
        for (const auto& m : w.models) {
            if (m.present && !world_models.contains(m.index)) kinds.emplace(m.index, ExtractKind::Other);
        }
    }
    // 8. Part meshes.
    for (const auto& [model_index, kind] : kinds) {
        if (model_index >= w.models.size() || !w.models[model_index].present) continue;
        const auto& m = w.models[model_index];
        for (uint32_t j = 0; j < std::min<uint32_t>(m.part_count, 13); ++j) {
            if (m.slots[0][j] == 0 && m.slots[1][j] == 0 && m.slots[2][j] == 0) continue;
            const std::vector<scene::PartPlacement> one{{j, scene::Affine{}}};
            ctx.level.reset();
            const uint32_t first_slot = m.slots[0][j] ? m.slots[0][j] : m.slots[1][j] ? m.slots[1][j] : m.slots[2][j];
            const uint32_t mesh = append_converted(ctx, convert_model(ctx, w.parts, m, one, kind));
            result.state.part_mesh_of[{model_index, j}] = mesh;
            std::map<uint32_t, uint32_t> mesh_of_slot{{first_slot, mesh}};
            for (uint8_t level = 0; level < 3; ++level) {
                const uint32_t slot = m.slots[level][j];
                if (slot == 0) continue;
                auto it = mesh_of_slot.find(slot);
                if (it == mesh_of_slot.end()) {
                    ctx.level = level;
                    it = mesh_of_slot.emplace(slot, append_converted(ctx, convert_model(ctx, w.parts, m, one, kind))).first;
                    ctx.level.reset();
                }
                result.part_meshes.push_back({model_index, it->second, static_cast<uint8_t>(j), level});
            }
        }
        if (ranges.exhausted()) return refuse(fmt::format("extract: the world cannot be read: {}", ranges.error()));
    }
    result.state.part_meshes = result.part_meshes;

    // 9. Statics.
    std::vector<bool> track_sections;
    for (const auto& s : statics) {
        result.scene.statics.push_back({s.placement, {0, 0}, s.mesh, s.phase});
        const auto& mesh = result.scene.meshes[s.mesh];
        scene::StaticMeta meta;
        meta.cell_row = s.row;
        meta.cell_col = s.column;
        if (mesh.vertices.empty()) {
            meta.center = s.placement.origin;
        } else {
            std::array<double, 3> lo{}, hi{};
            lo.fill(std::numeric_limits<double>::infinity());
            hi.fill(-std::numeric_limits<double>::infinity());
            for (const auto& v : mesh.vertices) {
                const auto p = scene::transform_point(s.placement, v.position);
                for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], p[i]), hi[i] = std::max(hi[i], p[i]);
            }
            for (int i = 0; i < 3; ++i) meta.center[i] = (lo[i] + hi[i]) / 2;
            double radius = 0;
            for (const auto& v : mesh.vertices) {
                const auto p = scene::transform_point(s.placement, v.position);
                const double dx = p[0] - meta.center[0], dy = p[1] - meta.center[1], dz = p[2] - meta.center[2];
                radius = std::max(radius, std::sqrt(dx * dx + dy * dy + dz * dz));
            }
            meta.radius = static_cast<float>(radius);
        }
        result.static_metas.push_back(meta);
        result.state.static_addresses.push_back(s.address);
        track_sections.push_back(s.track_section);
    }
    const auto t_statics = Clock::now();

    // 10. Ground test.
    result.state.ground = ground_test(result.scene, track_sections);
    for (size_t i = 0; i < result.state.ground.size(); ++i) result.static_metas[i].grounded = result.state.ground[i].grounded;
    const auto t_ground = Clock::now();

    // 11. Water.
    if (mode == ExtractMode::Race) {
        std::vector<std::string> names;
        for (const auto& s : result.scene.statics) names.push_back(result.state.mesh_sources[s.mesh].name);
        const auto analysis = water::analyse(result.scene, names);
        std::vector<std::pair<uint32_t, int>> handled;
        for (uint32_t s : analysis.water_statics) handled.emplace_back(s, 0);
        std::vector<std::string> card_names, standing_names;
        std::vector<std::string> kinds_text;
        for (const auto& sh : analysis.shown) {
            handled.emplace_back(sh.static_index, sh.kind == water::Shown::ReflectionCard ? 1 : 2);
            (sh.kind == water::Shown::ReflectionCard ? card_names : standing_names).push_back(names[sh.static_index]);
        }
        for (uint32_t s : analysis.water_statics) {
            for (const auto& r : result.scene.meshes[result.scene.statics[s].mesh].ranges) {
                kinds_text.push_back(scene::describe(result.scene.materials[r.material].kind));
            }
        }
        for (const auto& [s, k] : handled) {
            const uint32_t old = result.scene.statics[s].mesh;
            scene::SceneMesh copy = result.scene.meshes[old];
            scene::MeshSource source = result.state.mesh_sources[old];
            const auto old_ranges = result.scene.meshes[old].ranges;
            for (const auto& R : old_ranges) {
                scene::SceneMaterial m = result.scene.materials[R.material];
                m.layer = k == 0 ? scene::Layer::Water : scene::Layer::OnWater;
                const auto mi = static_cast<uint32_t>(result.scene.materials.size());
                result.scene.materials.push_back(m);
                result.state.material_routines.push_back(result.state.material_routines[R.material]);
                if (k != 2) {
                    for (auto& cr : copy.ranges) {
                        if (cr.material == R.material && cr.first == R.first && cr.end == R.end) cr.material = mi;
                    }
                } else {
                    const auto before = static_cast<uint32_t>(copy.indices.size());
                    copy.indices.insert(copy.indices.end(), copy.indices.begin() + R.first, copy.indices.begin() + R.end);
                    const auto after = static_cast<uint32_t>(copy.indices.size());
                    auto pos = std::find_if(copy.ranges.begin(), copy.ranges.end(), [&](const scene::DrawRange& x) {
                        return x.first == R.first && x.end == R.end && x.material == R.material;
                    });
                    copy.ranges.insert(pos == copy.ranges.end() ? pos : pos + 1, {before, after, mi});
                }
            }
            result.scene.statics[s].mesh = static_cast<uint32_t>(result.scene.meshes.size());
            append_mesh(ctx, std::move(copy), std::move(source));
        }
        if (!analysis.water_statics.empty() && log.enabled(sink::Info)) {
            log.write(sink::Info, fmt::format("water: {} water statics ({}); shown on it: {} reflection cards ({}), {} flat objects standing in it ({})",
                                              analysis.water_statics.size(), distinct_names(kinds_text), card_names.size(),
                                              distinct_names(card_names), standing_names.size(), distinct_names(standing_names)));
        }
    }

    // 12. Summary.
    auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
    };
    const auto& sc = result.scene;
    uint64_t texel_bytes = 0;
    for (const auto& t : sc.textures) texel_bytes += t.texels.size() + (t.format == 0 ? 1024 : 0);
    uint64_t triangles = 0, vertices = 0;
    for (const auto& m : sc.meshes) triangles += m.indices.size() / 3, vertices += m.vertices.size();
    uint64_t placed = 0, polygons = 0;
    std::array<uint64_t, 3> split{};
    uint64_t grounded = 0;
    for (size_t i = 0; i < sc.statics.size(); ++i) {
        placed += sc.meshes[sc.statics[i].mesh].indices.size() / 3;
        for (const auto& part : result.state.mesh_sources[sc.statics[i].mesh].parts) {
            for (const auto& p : part.polygons) {
                ++polygons;
                ++split[std::min<size_t>(p.offsets.size(), 5) - 3];
            }
        }
        grounded += result.static_metas[i].grounded;
    }
    const auto& c = ctx.counters;
    uint64_t unknown_types = 0;
    for (const auto& [t, n] : c.types_without_mode) unknown_types += n;
    std::map<uint8_t, uint64_t> by_mode;
    for (uint8_t m : result.state.material_routines) ++by_mode[m];
    result.state.summary = fmt::format(
        "extract: scene built in {} ms (textures {}, world meshes {}, part meshes and statics {}, ground test {}): {} textures "
        "({:.2f} MB{}), {} frame entries, {} materials (by mode {}), {} meshes ({} world: {} triangles; {} scene-table parts), "
        "{} triangles, {} vertices ({:.2f} MB vertex + index data), {} statics of {} world objects ({} triangles placed, from "
        "{} polygons: [{}, {}, {}] with 3 / 4 / more vertices), {} grounded",
        ms(t0, t_ground), ms(t0, t_textures), ms(t_textures, t_world), ms(t_world, t_statics), ms(t_statics, t_ground),
        sc.textures.size(), texel_bytes / 1048576.0, result.sky == 1 ? ", sky included" : ", no sky", sc.frame_entries.size(),
        sc.materials.size(), map_text(c.materials_per_mode), sc.meshes.size(), world_model_count, world_triangles,
        result.state.part_mesh_of.size(), triangles, vertices, (triangles * 12 + vertices * 36) / 1048576.0, sc.statics.size(),
        cell_objects, placed, polygons, split[0], split[1], split[2], grounded);
    result.state.summary += fmt::format(
        "; parts with normals {}, without uv table {}, multi-part world models {}, placed parts {}, animated {}, world billboards "
        "{}, missing models {}, empty meshes {}, bad polygons {}, unknown material types {}, untextured textured materials {}, "
        "mode 3 {}, records not exported {}, frames without record {}, keyed materials with frames of other keys {}, keyed "
        "textures without key texels {}; scene-table fan triangles by angle to the first (<1/<5/<15/<45/more degrees) [{}, {}, "
        "{}, {}, {}], made double-sided {}",
        c.parts_with_normals, c.parts_without_uv, c.multi_part_world_models, c.placed_parts, c.animated, c.world_billboards,
        c.missing_models, c.empty_meshes, c.bad_polygons, map_text(c.types_without_mode), c.untextured_textured,
        c.mode3_materials, c.records_not_exported, c.frames_without_record, c.keyed_with_other_keys, ctx.key_warnings.size(),
        c.fan_angle_histogram[0], c.fan_angle_histogram[1], c.fan_angle_histogram[2], c.fan_angle_histogram[3],
        c.fan_angle_histogram[4], c.made_double_sided);
    (void)by_mode;
    if (log.enabled(sink::Info)) {
        log.write(sink::Info, result.state.summary);
        log.write(sink::Info, ground_test_summary(result.state.ground));
    }
    return result;
}

}  // namespace qv::extract
