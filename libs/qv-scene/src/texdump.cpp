/*
 * Writes one texture dump folder from guest memory and keeps a separate hash of the texture set.
 * write_dump reads the libraries, records, sky info and chroma tables through the textures
 * helpers. It then makes two passes: material entries first, so each record knows its material
 * names and type, then records, writing one PNG each. Distinct palettes and the sky follow as
 * PNGs, then index.tsv and materials.tsv, and last a summary in the log. Counters and maps filled
 * during the record pass exist only to feed that summary.
 */
#include "texdump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "png.hpp"
#include "texel.hpp"
#include "textures.hpp"

namespace qv::texdump {
namespace {

namespace fs = std::filesystem;
using textures::Record;

// Puts sep between items but not before the first; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string s;
    for (size_t i = 0; i < items.size(); ++i) s += (i ? std::string(sep) : "") + items[i];
    return s;
}

// Truncates any existing file. Failure to open and failure to write each return their own message
// naming the path.
std::expected<void, std::string> write_file(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return std::unexpected(fmt::format("cannot create {}", path.string()));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) return std::unexpected(fmt::format("cannot write {}", path.string()));
    return {};
}
// Writes the string's bytes as they are; empty text still creates an empty file.
std::expected<void, std::string> write_text(const fs::path& path, const std::string& text) {
    return write_file(path, std::as_bytes(std::span(text)).size() ? std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())
                                                                   : std::span<const uint8_t>{});
}

}  // namespace

// Maps byte by byte, so the result is as long as the input and each byte of a multi-byte UTF-8
// character becomes its own '_'; "Track 1" gives "Track_1".
std::string safe_folder_name(std::string_view name) {
    std::string s;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        s.push_back(ok ? c : '_');
    }
    return s;
}

// Other bytes, including valid multi-byte UTF-8, are copied unchanged.
std::string printable_name(std::string_view name) {
    std::string s;
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            s.push_back('?');
        } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
            // Both bytes are consumed, so "\xC2\x85" becomes one '?', not two.
            s.push_back('?');  // a C1 control character, in UTF-8
            ++i;
        } else {
            s.push_back(name[i]);
        }
    }
    return s;
}

// Slots, blocks and name bytes (one word per byte) of every library go in first, then each used
// record's id and words 2 to 13. A change to any of these changes the hash.
uint64_t signature(const guestview::GuestView& v) {
    std::vector<uint32_t> words;
    for (const auto& lib : textures::read_libraries(v)) {
        words.push_back(lib.slot);
        words.push_back(lib.block);
        for (unsigned char c : lib.name) words.push_back(c);
    }
    for (uint32_t id = 0; id < textures::kRecordCount; ++id) {
        std::array<uint32_t, 14> w{};
        // Records that cannot be read, or whose first word is zero, add nothing.
        if (!guestview::read_link(v, textures::kRecordTable + textures::kRecordSize * id, std::as_writable_bytes(std::span(w)))) continue;
        if (w[0] == 0) continue;
        words.push_back(id);
        words.insert(words.end(), w.begin() + 2, w.end());
    }
    return textures::rgba_fnv(words);
}

// A failure leaves behind whatever files were already written; the two TSV files are written only
// after every PNG.
std::expected<fs::path, std::string> write_dump(const guestview::GuestView& v, const fs::path& root, const DumpInputs& in,
                                                sink::Sink& log) {
    const auto libraries = textures::read_libraries(v);
    // Only the last library's name is used; with no libraries the suffix is "race". For example,
    // number 3 and a last library "Track 1" give race3_Track_1.
    const fs::path folder =
        root / fmt::format("race{}_{}", in.number, libraries.empty() ? "race" : safe_folder_name(libraries.back().name));
    // Every error path goes through this lambda, so each failure is logged at Warn and returned
    // with the same text.
    auto fail = [&](const std::string& why) -> std::expected<fs::path, std::string> {
        const auto text = fmt::format("textures: dump to {} failed: {}", folder.string(), why);
        log.write(sink::Warn, text);
        return std::unexpected(text);
    };
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());

    std::array<uint32_t, 5> sky{};
    // Failed reads leave these values zeroed, and the dump goes on with them.
    guestview::read_link(v, textures::kSkyInfo, std::as_writable_bytes(std::span(sky)));
    const uint32_t sky_tmu = guestview::link_u32(v, textures::kSkyTmu).value_or(0);
    const uint32_t sky_ram = guestview::link_u32(v, textures::kSkyRamPointer).value_or(0);
    float scale = 0;
    guestview::read_link(v, textures::kTextureScale, std::as_writable_bytes(std::span(&scale, 1)));
    const uint32_t env = guestview::link_u32(v, textures::kEnvLibrary).value_or(0);
    std::array<uint32_t, 32> chroma5{};
    std::array<uint32_t, 64> chroma6{};
    guestview::read_link(v, textures::kChroma5, std::as_writable_bytes(std::span(chroma5)));
    guestview::read_link(v, textures::kChroma6, std::as_writable_bytes(std::span(chroma6)));
    const auto records = textures::read_records(v, 0, textures::kRecordCount);
    std::map<uint32_t, const Record*> used;
    // Holds pointers into records, so records must not be resized while this map is used.
    for (const auto& r : records) used[r.id] = &r;

    // materials.tsv
    std::string materials = "library\tindex\toffset\ttype\tlist\tframes\tlist_word1\twidth\theight\tw10\tw14\tw18\tw1c\trecords\n";
    // Indexed by record id: names collects every material frame that lists the record, and type_of
    // keeps the type of the first material seen for it.
    std::map<uint32_t, std::vector<std::string>> names;
    std::map<uint32_t, uint32_t> type_of;
    uint64_t n_materials = 0, textured = 0, animated = 0, size_mismatches = 0;
    for (const auto& lib : libraries) {
        for (const auto& e : textures::scan_table(v, lib)) {
            ++n_materials;
            textured += !e.records.empty();
            animated += e.records.size() >= 2;
            std::vector<std::string> ids;
            for (size_t k = 0; k < e.records.size(); ++k) {
                const uint32_t r = e.records[k];
                // Single-frame materials are named "slot:index"; animated ones add the frame, as
                // "slot:index#k".
                names[r].push_back(e.records.size() < 2 ? fmt::format("{}:{}", lib.slot, e.index) : fmt::format("{}:{}#{}", lib.slot, e.index, k));
                type_of.emplace(r, e.type);
                if (const auto it = used.find(r); it != used.end()) {
                    // Compares the size of the record's largest level with the width and height
                    // the material entry declares.
                    const auto s = textures::level_size(it->second->info.large_lod, it->second->info.aspect);
                    if (s.width != e.width || s.height != e.height) ++size_mismatches;
                }
                ids.push_back(fmt::format("{}", r));
            }
            materials += fmt::format("{}\t{}\t{:#x}\t{:#x}\t{:#x}\t{}\t{:#x}\t{}\t{}\t{:#x}\t{:#x}\t{:#x}\t{:#x}\t{}\n", e.library, e.index,
                                     e.offset, e.type, e.list, e.records.size(), e.list_word1, e.width, e.height, e.w10, e.w14,
                                     e.w18, e.w1c, join(ids, ","));
        }
    }

    // index.tsv
    std::string index = fmt::format("# QV_DUMP_TEXTURES at race frame {} (Glide frame {}); texture scale [12374c] = {}\n",
                                    in.race_frames, in.glide_frame, scale);
    for (const auto& lib : libraries) {
        index += fmt::format("# library {}: '{}' / '{}', data block {:#x}{}\n", lib.slot, printable_name(lib.name),
                             printable_name(lib.name2), lib.block,
                             lib.block == env ? " (environment map library [aa6a8]: mode-5 polygons draw its material 0)" : "");
    }
    index += "id\tlibrary\tmaterials\ttype\twidth\theight\tformat\tglide_fmt\tlod\taspect\ttmu_bytes\tdata\tlib_offset\tpalette\t"
             "palette_no\tchroma\tkeyed_texels\tgrey\ts_scale\tt_scale\tcache_slot\trgba_fnv\tfile\n";
    uint64_t exported = 0, skipped = 0, several = 0, keyed = 0, no_material = 0, scale_mismatch = 0, after = 0;
    uint64_t shifted = 0, type40 = 0, entry0_chroma = 0;
    std::map<std::string, std::pair<uint64_t, uint64_t>> formats;
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> sizes;
    std::map<std::string, uint64_t> type_format;
    std::map<uint64_t, size_t> palette_no;
    std::vector<texel::Palette> palettes;
    for (const auto& r : records) {
        // Counted before decoding, since decode_record rejects records with more than one level.
        if (r.info.small_lod != r.info.large_lod) ++several;
        const auto d = textures::decode_record(v, r);
        if (!d) {
            ++skipped;
            log.write(sink::Warn, fmt::format("textures: record {} not exported: {}", r.id, textures::describe(r)));
            continue;
        }
        const auto rgba = textures::to_rgba(*d);
        const auto file = fmt::format("tex_{:04}.png", r.id);
        // The PNG is written before any statistics for the record, so a write failure stops the
        // whole dump at that record.
        if (auto w = write_file(folder / file, png::write_png(d->width, d->height, rgba, png::Alpha::Keep)); !w) return fail(w.error());
        ++exported;
        // Only the format numbers listed here are named; any other value counts as "other" in the
        // format and type statistics.
        const std::string fmt_name = r.info.format == 5    ? "P8"
                                     : r.info.format == 10 ? "RGB565"
                                     : r.info.format == 11 ? "ARGB1555"
                                     : r.info.format == 12 ? "ARGB4444"
                                                           : "other";
        formats[fmt_name].first += 1;
        formats[fmt_name].second += r.tmu_bytes;
        ++sizes[{d->width, d->height}];
        // Swaps bytes 0 and 2 of the chroma value to match the RGBA word layout, the same swap
        // p8_to_rgba applies to palette entries. For example, 0x00112233 gives 0x00332211, and
        // texels whose low 24 bits equal this are counted as keyed.
        const uint32_t key = ((r.chroma & 0xFF) << 16) | (r.chroma & 0xFF00) | ((r.chroma >> 16) & 0xFF);
        uint64_t keyed_texels = 0;
        for (uint32_t w : rgba) keyed_texels += (w & 0xFFFFFF) == key;
        keyed += keyed_texels != 0;
        // Records named by no material get type 0.
        const uint32_t type = type_of.contains(r.id) ? type_of[r.id] : 0;
        ++type_format[fmt::format("{:#x} {}", type, fmt_name)];
        std::string pal_col = "-", pal_no = "-";
        if (d->kind == textures::TexelKind::P8) {
            // For P8 the texels take width*height bytes, so a 64x64 texture at data D counts here
            // when its palette sits at D+4096.
            if (r.palette == r.info.data + d->width * d->height) ++after;
            // Palettes whose 5- and 6-bit channels sit in the top bits of their bytes.
            if (std::none_of(d->palette.begin() + 1, d->palette.end(), [](uint32_t e) { return (e & 0x70307u) != 0; })) ++shifted;
            if (type == 0x40) {
                ++type40;
                entry0_chroma += d->palette[0] == r.chroma;
            }
            const uint64_t h = textures::rgba_fnv(d->palette);
            // Palettes are numbered in order of first appearance, and a palette with an
            // already-seen hash reuses that number.
            auto [it, fresh] = palette_no.emplace(h, palettes.size());
            if (fresh) palettes.push_back(d->palette);
            pal_col = fmt::format("{:#x}", r.palette);
            pal_no = fmt::format("{}", it->second);
        }
        // s_scale and t_scale should be each side over the longer side: for a 64x32 texture, 1 and
        // 0.5.
        const float m = static_cast<float>(std::max(d->width, d->height));
        if (std::abs(r.s_scale - static_cast<float>(d->width) / m) > 0.000001f ||
            std::abs(r.t_scale - static_cast<float>(d->height) / m) > 0.000001f) {
            ++scale_mismatch;
        }
        std::string mats = "-";
        if (const auto it = names.find(r.id); it != names.end()) mats = join(it->second, ",");
        else ++no_material;
        std::string lib_offset = "-";
        // Records whose library slot is missing from the list keep "-" as their offset.
        for (const auto& lib : libraries) {
            if (lib.slot == r.library) {
                lib_offset = fmt::format("{:#x}", r.info.data - lib.block);
                break;
            }
        }
        // This size comes from large_lod; for exported records it equals d->width and d->height,
        // since decoding requires one level.
        const auto sz = textures::level_size(r.info.large_lod, r.info.aspect);
        index += fmt::format("{}\t{}\t{}\t{:#x}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{:#x}\t{}\t{}\t{}\t{:06x}\t{}\t{}\t{}\t{}\t{}\t{:016x}\t{}\n",
                             r.id, r.library, mats, type, sz.width, sz.height, fmt_name, r.info.format, r.info.large_lod,
                             r.info.aspect, r.tmu_bytes, r.info.data, lib_offset, pal_col, pal_no, r.chroma, keyed_texels, r.grey,
                             r.s_scale, r.t_scale, r.cache_slot, textures::rgba_fnv(rgba), file);
    }
    for (size_t i = 0; i < palettes.size(); ++i) {
        // Feeding the indices 0 to 255 through the palette draws each entry once, so the 16x16 PNG
        // shows entry k at row k/16, column k%16.
        const auto rgba = textures::p8_to_rgba([] {
            std::array<uint8_t, 256> idx;
            for (int k = 0; k < 256; ++k) idx[k] = static_cast<uint8_t>(k);
            return idx;
        }(), palettes[i]);
        if (auto w = write_file(folder / fmt::format("pal_{:03}.png", i), png::write_png(16, 16, rgba, png::Alpha::Keep)); !w) {
            return fail(w.error());
        }
    }
    std::string background = "none";
    // The sky is written only when Glide texture memory was passed in and the low four bits of the
    // fourth info word equal 10, the value the format column names RGB565.
    if (in.texture_memory && (sky[3] & 15) == 10) {
        const texel::TexInfo info = texel::TexInfo{sky[0], sky[1], sky[2], sky[3], sky[4]}.masked();
        const auto mip = texel::decode_mip(*in.texture_memory, sky_tmu, info, 3, info.large_lod, {}, {});
        if (auto w = write_file(folder / "sky.png", png::write_png(mip.width, mip.height, mip.pixels, png::Alpha::Keep)); !w) {
            return fail(w.error());
        }
        background = fmt::format("sky.png {}x{} {} from TMU {:#x} (RAM pointer [14734c] = {:#x}), rgba_fnv {:016x}", mip.width,
                                 mip.height, "RGB565", sky_tmu, sky_ram, textures::rgba_fnv(mip.pixels));
    }
    // True only when every entry is the bit-replicating expansion, e.g. 5-bit 31 gives 248|7 = 255
    // and 6-bit 63 gives 252|3 = 255.
    bool tables_expand = true;
    for (uint32_t i = 0; i < 32; ++i) tables_expand = tables_expand && chroma5[i] == ((i << 3) | (i >> 2));
    for (uint32_t i = 0; i < 64; ++i) tables_expand = tables_expand && chroma6[i] == ((i << 2) | (i >> 4));
    index += fmt::format("# background: {}\n# chroma tables 12378c (5 bit): [{}]\n# chroma tables 12380c (6 bit): [{}]\n", background,
                         fmt::join(chroma5, ", "), fmt::join(chroma6, ", "));
    if (auto w = write_text(folder / "index.tsv", index); !w) return fail(w.error());
    if (auto w = write_text(folder / "materials.tsv", materials); !w) return fail(w.error());
    // The summary strings are built only when Info output is enabled.
    if (log.enabled(sink::Info)) {
        std::vector<std::string> libs, fmts, sizes_text, tf;
        for (const auto& lib : libraries) libs.push_back(fmt::format("{} '{}'", lib.slot, printable_name(lib.name)));
        for (const auto& [name, cb] : formats) fmts.push_back(fmt::format("{} {} ({} KB)", name, cb.first, cb.second >> 10));
        for (const auto& [wh, n] : sizes) sizes_text.push_back(fmt::format("{}x{}:{}", wh.first, wh.second, n));
        for (const auto& [text, n] : type_format) tf.push_back(fmt::format("{}: {}", text, n));
        std::sort(fmts.begin(), fmts.end());
        // The count of correct s/t scales is derived as exported minus scale mismatches.
        log.write(sink::Info,
                  fmt::format("textures: dumped {} records to {} ({} skipped, {} with several LODs); libraries [{}]; formats [{}]; "
                              "sizes [{}]; {} palettes ({} right after their texels); {} with texels of their chroma colour; {} "
                              "named by no material; s/t scale = size / larger side: {} of {}; {} materials, {} textured, {} "
                              "animated, {} frames whose record size differs from the material's; chroma tables = TMU expansion: "
                              "{}; background: {}",
                              exported, folder.string(), skipped, several, join(libs, ", "), join(fmts, ", "), join(sizes_text, " "),
                              palettes.size(), after, keyed, no_material, exported - scale_mismatch, exported, n_materials, textured,
                              animated, size_mismatches, tables_expand, background));
        log.write(sink::Info, fmt::format("textures: by material type and format [{}]; P8 palettes with 5/6-bit channels shifted "
                                          "(entries 1-255): {}; type-40h P8 textures {}, palette entry 0 = chroma colour: {}",
                                          join(tf, ", "), shifted, type40, entry0_chroma));
    }
    // The folder is returned only after every file was written.
    return folder;
}

}  // namespace qv::texdump
