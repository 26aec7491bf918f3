/*
 * Turns a Pack into the bytes of a shader pack file and builds the test pack that crt-pack writes.
 * write reserves a 24-byte header, appends every code and texture blob, then one record per
 * shader, then one record per preset that points at shader records and texture blobs by offset and
 * size, then the index; only then is the header filled with the index's place. All integers are
 * little-endian. test_pack fills a Pack with three shaders sharing one vertex code and six
 * entries, with code from the given compiler or placeholder text from code_for.
 */
#include "crtpack.hpp"

#include <bit>
#include <cstring>

#include "png.hpp"

#ifdef _WIN32
#include <windows.h>
#include <d3dcompiler.h>

#include <cstdio>
#endif

namespace qv::crtpack {

namespace {

// Appends little-endian values to a growing byte vector; pos is the offset the next byte will
// take, so u32(0x01020304) at pos 24 writes 04 03 02 01 at offsets 24 to 27.
struct Out {
    std::vector<std::uint8_t> b;
    std::uint32_t pos() const { return static_cast<std::uint32_t>(b.size()); }
    void u8(std::uint8_t v) { b.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    // A 16-bit length then the bytes, with no terminator: "ab" becomes 02 00 'a' 'b'.
    void str(std::string_view s) {
        u16(static_cast<std::uint16_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    void bytes(const std::vector<std::uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
    // A 16-bit count, then each key and value as strings, in the order the container iterates
    // them.
    void options(const Options& o) {
        u16(static_cast<std::uint16_t>(o.size()));
        for (const auto& [k, v] : o) {
            str(k);
            str(v);
        }
    }
};

// Where a blob or record lies: a byte offset from the start of the file and its length.
struct Range {
    std::uint32_t offset = 0, size = 0;
};

// Appends v and returns where it landed; an empty v gives size 0 at the current position.
Range blob(Out& out, const std::vector<std::uint8_t>& v) {
    Range r{out.pos(), static_cast<std::uint32_t>(v.size())};
    out.bytes(v);
    return r;
}

}  // namespace

Written write(const Pack& pack) {
    Out out;
    // Space for the header, which needs the index's offset and so is filled last.
    out.b.assign(24, 0);

    struct Code {
        Range vs, ps;
    };
    std::vector<Code> code;
    // Blobs go first so that the records written after them can hold their offsets;
    // texture_data[i][t] keeps the place of entry i's texture t.
    for (const auto& s : pack.shaders) code.push_back({blob(out, s.vertex_code), blob(out, s.pixel_code)});
    std::vector<std::vector<Range>> texture_data;
    for (const auto& e : pack.entries) {
        auto& list = texture_data.emplace_back();
        for (const auto& t : e.preset.textures) list.push_back(blob(out, t.data));
    }

    Written w;
    std::vector<Range> shader_records;
    for (std::size_t i = 0; i < pack.shaders.size(); ++i) {
        const Shader& s = pack.shaders[i];
        std::uint32_t start = out.pos();
        out.str(s.name);
        out.str(s.format);
        out.u32(code[i].vs.offset);
        out.u32(code[i].vs.size);
        out.u32(code[i].ps.offset);
        out.u32(code[i].ps.size);
        out.u16(static_cast<std::uint16_t>(s.params.size()));
        for (const auto& p : s.params) {
            out.str(p.name);
            out.u8(static_cast<std::uint8_t>(p.buffer));
            out.u16(p.offset);
            out.u16(p.size);
            out.f32(p.minimum);
            out.f32(p.maximum);
            out.f32(p.default_value);
            out.f32(p.step);
            out.str(p.description);
        }
        out.u8(static_cast<std::uint8_t>(s.bindings.size()));
        for (const auto& [name, slot] : s.bindings) {
            out.str(name);
            out.u8(slot);
        }
        // Passes refer to a shader by this record's offset and size, not by its index.
        shader_records.push_back({start, out.pos() - start});
        w.layout.shader_offsets.push_back(start);
    }

    std::vector<Range> preset_records;
    for (std::size_t i = 0; i < pack.entries.size(); ++i) {
        const Preset& p = pack.entries[i].preset;
        std::uint32_t start = out.pos();
        out.u8(static_cast<std::uint8_t>(p.passes.size()));
        for (const auto& pass : p.passes) {
            // A pass whose shader index lies past pack.shaders gets the fixed range offset
            // 0xFFFFFF00, size 16, instead of a record's range.
            Range r = pass.shader < shader_records.size() ? shader_records[pass.shader] : Range{0xFFFFFF00u, 16};
            out.u32(r.offset);
            out.u32(r.size);
            out.options(pass.options);
        }
        out.u8(static_cast<std::uint8_t>(p.textures.size()));
        // texture_data[i][t] matches because both loops walk the same preset's textures in the
        // same order.
        for (std::size_t t = 0; t < p.textures.size(); ++t) {
            out.str(p.textures[t].name);
            out.u32(texture_data[i][t].offset);
            out.u32(texture_data[i][t].size);
            out.options(p.textures[t].options);
        }
        out.u16(static_cast<std::uint16_t>(p.values.size()));
        for (const auto& [name, value] : p.values) {
            out.str(name);
            out.f32(value);
        }
        preset_records.push_back({start, out.pos() - start});
        w.layout.entry_offsets.push_back(start);
    }

    // The index: source, categories, entries with name, category and preset range, favourites and
    // default entry; counts here are 32-bit, unlike the 8- and 16-bit counts in the records.
    std::uint32_t index = out.pos();
    out.str(pack.source);
    out.u32(static_cast<std::uint32_t>(pack.categories.size()));
    for (const auto& c : pack.categories) out.str(c);
    out.u32(static_cast<std::uint32_t>(pack.entries.size()));
    for (std::size_t i = 0; i < pack.entries.size(); ++i) {
        out.str(pack.entries[i].name);
        out.u16(pack.entries[i].category);
        out.u32(preset_records[i].offset);
        out.u32(preset_records[i].size);
    }
    out.u32(static_cast<std::uint32_t>(pack.favorites.size()));
    for (auto f : pack.favorites) out.u32(f);
    out.u32(pack.default_entry);
    std::uint32_t index_size = out.pos() - index;

    Out header;
    // Magic at bytes 0 to 7; header adds version, index offset, index size and a zero u32, 16
    // bytes copied to bytes 8 to 23.
    std::memcpy(out.b.data(), "QVCRTPAK", 8);
    header.u32(pack.version);
    header.u32(index);
    header.u32(index_size);
    header.u32(0);
    std::memcpy(out.b.data() + 8, header.b.data(), 16);
    w.layout.index_offset = index;
    w.layout.index_size = index_size;
    w.bytes = std::move(out.b);
    return w;
}

#ifdef _WIN32
// Returns the compiled bytecode, or an empty vector when compilation fails, after printing the
// compiler's messages with the entry point; crt-pack's main takes that empty result as a refusal.
// Both blobs are released on every path.
std::vector<std::uint8_t> d3d_compile(std::string_view source, std::string_view entry, std::string_view target) {
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    std::string e(entry), t(target);
    HRESULT hr = D3DCompile(source.data(), source.size(), "test_pack.hlsl", nullptr, nullptr, e.c_str(), t.c_str(),
                            D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    std::vector<std::uint8_t> out;
    if (SUCCEEDED(hr) && code) {
        auto* p = static_cast<const std::uint8_t*>(code->GetBufferPointer());
        out.assign(p, p + code->GetBufferSize());
    } else if (errors) {
        std::fprintf(stderr, "crt-pack: %s: %.*s\n", e.c_str(), static_cast<int>(errors->GetBufferSize()),
                     static_cast<const char*>(errors->GetBufferPointer()));
    }
    if (code) code->Release();
    if (errors) errors->Release();
    return out;
}
#endif

// A 4 by 2 image: row 1 is row 0 with each colour channel halved and alpha kept opaque, so
// 0xFF0000FF becomes 0xFF00007F; the mask clears bits shifted in from the next channel up.
std::vector<std::uint8_t> mask_png() {
    const std::uint32_t row0[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
    std::vector<std::uint32_t> px(row0, row0 + 4);
    for (auto c : row0) px.push_back((c >> 1 & 0x007F7F7Fu) | 0xFF000000u);
    return png::write_png(4, 2, px);
}

namespace {

// Without a compiler, or when it returns nothing, the code is the text "placeholder <target>
// <entry>", such as "placeholder ps_5_0 ps_glow", so no shader's code is empty and each entry
// point's text differs.
std::vector<std::uint8_t> code_for(const Compiler& compile, std::string_view entry, std::string_view target) {
    std::vector<std::uint8_t> out;
    if (compile) out = compile(test_shaders_source(), entry, target);
    if (out.empty()) {
        std::string text = "placeholder ";
        text += target;
        text += ' ';
        text += entry;
        out.assign(text.begin(), text.end());
    }
    return out;
}

// Sets only name, offset and size; every other field keeps Param's defaults.
Param uniform(std::string name, std::uint16_t offset, std::uint16_t size) {
    Param p;
    p.name = std::move(name);
    p.offset = offset;
    p.size = size;
    return p;
}

// Buffer -1 marks a pushed value of one 4-byte float at offset; write stores the buffer as a byte,
// so -1 goes into the file as 255.
Param push(std::string name, std::uint16_t offset, float minimum, float maximum, float def, float step,
           std::string description) {
    Param p;
    p.name = std::move(name);
    p.buffer = -1;
    p.offset = offset;
    p.size = 4;
    p.minimum = minimum;
    p.maximum = maximum;
    p.default_value = def;
    p.step = step;
    p.description = std::move(description);
    return p;
}

}  // namespace

Pack test_pack(const Compiler& compile) {
    Pack p;
    p.source = "qv test shaders";
    p.categories = {"test", "test/more", "other"};

    // One vertex code for all three shaders; write still appends it once per shader as a separate
    // blob.
    auto vs = code_for(compile, "vs_main", "vs_5_0");
    Shader scanline{"scanline", "", vs, code_for(compile, "ps_scanline", "ps_5_0"),
                    {uniform("MVP", 0, 64), uniform("OutputSize", 64, 16),
                     push("ScanlineDark", 0, 0.0f, 1.0f, 0.5f, 0.05f, "Scanline darkness"),
                     push("FrameCount", 4, 0, 0, 0, 0, "")},
                    {{"Source", 0}}};
    Shader glow{"glow", "", vs, code_for(compile, "ps_glow", "ps_5_0"),
                {uniform("MVP", 0, 64), push("Glow", 12, 0.0f, 2.0f, 0.0f, 0.05f, "Glow")},
                {{"Source", 0}}};
    Shader mask{"mask", "", vs, code_for(compile, "ps_mask", "ps_5_0"),
                {uniform("MVP", 0, 64), uniform("OutputSize", 64, 16), uniform("SourceSize", 80, 16),
                 uniform("HalfSize", 96, 16), uniform("MaskSize", 112, 16), push("FrameCount", 4, 0, 0, 0, 0, ""),
                 push("MaskStrength", 8, 0.0f, 1.0f, 0.5f, 0.1f, "Mask strength"),
                 push("Glow", 12, 0.0f, 4.0f, 1.0f, 0.5f, "Glow (second pass)")},
                {{"Half", 1}, {"Mask", 2}, {"PassFeedback1", 3}, {"OriginalHistory2", 4}}};
    p.shaders = {scanline, glow, mask};

    Texture mask_texture{"Mask", mask_png(), {{"linear", "false"}}};
    Preset one{{{0, {}}}, {}, {}};
    Preset two{{{1, {{"alias", "Half"}, {"scale", "0.5"}, {"float_framebuffer", "true"}}},
                {2, {{"mipmap_input", "true"}, {"frame_count_mod", "32"}}}},
               {mask_texture},
               {{"Glow", 0.25f}, {"Unknown", 3.0f}}};
    // A copy of two that differs only in the first pass's options and the texture's options.
    Preset viewport = two;
    viewport.passes[0].options = {{"alias", "Half"}, {"scale_type", "viewport"}, {"scale", "0.5"}};
    viewport.textures[0].options = {{"wrap_mode", "repeat"}, {"linear", "true"}};
    Preset bad_texture{{{0, {}}}, {{"Broken", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, {}}}, {}};

    // Category 99 lies past the three categories and favourite 999 past the six entries; write
    // stores both as given, without checking them.
    p.entries = {{"scanline", 0, one},        {"two-pass", 0, two},   {"viewport", 0, viewport},
                 {"empty", 1, Preset{}}, {"bad-texture", 2, bad_texture}, {"lost", 99, one}};
    p.favorites = {1, 999};
    p.default_entry = 0;
    return p;
}

}  // namespace qv::crtpack
