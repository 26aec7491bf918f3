// Fuzz target: a scene made from any bytes (textures of any format and size, with given levels,
// materials of every kind, meshes with wild indices and groups, statics anywhere, NaN included)
// planned for upload; every index of the plan must stay inside its list, every array within its
// slice and byte caps, and every array slice be converted to the array's size.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "driver.hpp"
#include "upload.hpp"

namespace {

// Aborts so that any broken invariant shows up as a crash to the fuzzer.
void check(bool ok) {
    if (!ok) std::abort();
}

struct Reader {
    const uint8_t* p;
    size_t n;
    // Bytes past the end read as zero, so any input, even an empty one, builds a scene.
    uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    // Little-endian: the first byte is the lowest.
    uint32_t u32() { return u8() | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24; }
    double f64() {
        uint64_t v = u32();
        // The first word forms the high half; any bit pattern becomes a double, NaN and infinities
        // included.
        return std::bit_cast<double>(v << 32 | u32());
    }
    float f32() { return std::bit_cast<float>(u32()); }
};

qv::scene::NativeScene make_scene(Reader& r) {
    using namespace qv::scene;
    NativeScene s;
    // Every count and enum is a byte taken modulo a small bound; a size byte of 255 gives width
    // 4096 or height 2049, beyond the 2048 cap checked below.
    const int textures = r.u8() % 6, materials = r.u8() % 6, meshes = r.u8() % 4, statics = r.u8() % 6;
    for (int i = 0; i < textures; ++i) {
        TextureEntry t;
        t.format = r.u8() % 12;
        const uint8_t w = r.u8(), h = r.u8();
        t.width = w == 255 ? 4096 : w % 20;
        t.height = h == 255 ? 2049 : h % 20;
        t.mips = MipKind(r.u8() % 3);
        if (r.u8() & 1) t.palette = std::array<uint32_t, 256>{};
        t.texels.resize(r.u8());
        for (auto& b : t.texels) b = r.u8();
        t.levels.resize(r.u8() % 4, std::vector<uint8_t>(r.u8() % 8, 0x5A));
        s.textures.push_back(std::move(t));
    }
    for (int i = 0, n = r.u8() % 8; i < n; ++i) s.frame_entries.push_back(r.u8() % 8);
    for (int i = 0; i < materials; ++i) {
        SceneMaterial m;
        m.textured = r.u8() & 1;
        m.texture = r.u8() % 8;
        m.reflect = r.u8() & 1;
        m.layer = Layer(r.u8() % 7);
        m.pull = r.f32();
        m.stand = r.f32();
        const uint8_t kind = r.u8();
        if (kind % 3 == 1) m.kind = ChromaKey{r.u32()};
        if (kind % 3 == 2) m.kind = Blend{BlendFactor(r.u8() % 10), BlendFactor(r.u8() % 10)};
        m.first_frame = r.u8() % 10;
        m.frame_count = r.u8() % 10;
        m.animation = r.u8() % 3;
        m.cull = r.u8() % 3;
        s.materials.push_back(m);
    }
    for (int i = 0; i < meshes; ++i) {
        SceneMesh m;
        m.vertices.resize(r.u8() % 10);
        for (auto& v : m.vertices) v.position = {r.f32(), r.f32(), r.f32()};
        // These bounds exceed the lists they index: mesh indices reach 11 against at most 9
        // vertices, texture indices reach 7 against at most 5 textures, and static meshes reach 4
        // against at most 3 meshes.
        for (int k = 0, n = r.u8() % 24; k < n; ++k) m.indices.push_back(r.u8() % 12);
        for (int k = 0, n = r.u8() % 4; k < n; ++k) m.ranges.push_back({r.u8() % 30u, r.u8() % 30u, r.u8() % 8u});
        s.meshes.push_back(std::move(m));
    }
    for (int i = 0; i < statics; ++i) {
        SceneStatic st;
        st.placement.origin = {r.f64(), r.f64(), r.f64()};
        st.mesh = r.u8() % 5;
        s.statics.push_back(st);
    }
    return s;
}

void seeds(std::vector<std::vector<uint8_t>>& out) {
    // Reads as 3 textures, 2 materials, 1 mesh and 2 statics. The first texture is format 0, 4 by
    // 4, paletted, with 16 texels, and every later read gives zero.
    out.push_back({3, 2, 1, 2, 0, 4, 4, 0, 1, 16});
    out.push_back(std::vector<uint8_t>(300, 7));
    // All 255s reach the 4096 and 2049 texture sizes.
    out.push_back(std::vector<uint8_t>(600, 255));
}

qv::fuzz::Seeds registered(seeds);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    const auto scene = make_scene(r);
    const auto plan = qv::upload::plan_upload(scene);
    // A plan refused for its texture budget is accepted; only built plans are checked.
    if (!plan) return 0;
    for (uint32_t i : plan->indices) check(i < plan->vertices.size());
    // The sums are 64-bit, so first plus count cannot wrap.
    for (const auto& d : plan->merged) check(uint64_t{d.first} + d.count <= plan->indices.size());
    for (const auto& m : plan->meshes) {
        for (const auto& d : m.ranges) check(uint64_t{d.first} + d.count <= plan->indices.size() && d.count % 3 == 0);
    }
    for (const auto& [first, count] : plan->base_ranges) check(uint64_t{first} + count <= plan->bases.size());
    // The trimmed normals never outnumber the vertices.
    check(plan->normals.size() <= plan->vertices.size());
    for (const auto& a : plan->textures.arrays) {
        check(a.slices.size() <= qv::texture_arrays::kMaxSlices && a.width <= 2048 && a.height <= 2048);
        check(a.slices.size() * qv::texture_arrays::slice_bytes(a.width, a.height, a.mips) <=
              qv::texture_arrays::kArrayBytes);
        // Every slice's mip chain must have the array's level count, its top level at the array's
        // size, and one word per texel at each level.
        const auto slices = qv::texture_arrays::build_array(scene, a);
        for (const auto& chain : slices) {
            check(chain.size() == a.mips && chain[0].width == a.width && chain[0].height == a.height);
            for (const auto& l : chain) check(l.words.size() == uint64_t{l.width} * l.height);
        }
    }
    for (const auto& m : plan->textures.materials) {
        // Each animated frame run must lie within frame_slices, which is padded to at least one
        // entry.
        if (m.anim) check(uint64_t{m.anim->first} + m.anim->second <= plan->frame_slices.size());
    }
    return 0;
}
