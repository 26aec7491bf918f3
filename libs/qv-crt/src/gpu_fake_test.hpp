// A recording stand-in for the GPU of the CRT chain: textures are numbered from 1 in creation
// order, every call is logged as one line, and lookup images are "decoded" by their PNG size.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "builtin.hpp"
#include "chain.hpp"
#include "stage.hpp"

namespace qv::chain::testing {

// Implements each StageGpu call without a device: each call appends one formatted line to `log`,
// and the live counters let a test check that every texture and pass created was also released.
class FakeGpu : public stage::StageGpu {
public:
    std::vector<std::string> log;
    std::vector<Draw> draws;
    std::vector<std::vector<std::uint8_t>> uniforms, pushes;  // the images of each draw
    // One counter numbers textures and passes alike, so T and P ids share a sequence. For example,
    // a pass created right after texture T3 is P4.
    std::uint32_t next = 1;
    // Raised on each create and lowered on each release, so both return to zero once everything
    // made has been released.
    std::uint32_t live_textures = 0, live_passes = 0;
    std::uint32_t textures_made = 0;  // lookups, render targets and copies made, ever
    // Compared with the preset pass's own name (src.name), not with the chain pass name that is
    // logged.
    std::string fail_pass;     // create_pass fails for a pass of this name
    // Left at 0, no real width matches, but a zero-width request would still fail.
    std::uint32_t fail_target = 0;  // create_render_target fails for targets this wide

    std::vector<std::uint64_t> lookup_limits;  // the max_bytes each create_lookup was given

    // Takes any size (the chain holds the images to their budget).
    std::expected<LookupTexture, std::string> create_lookup(const pack::CrtTexture& t, bool mipmap,
                                                            std::uint64_t max_bytes) override {
        // Recorded before the format check, so rejected images leave an entry too.
        lookup_limits.push_back(max_bytes);
        const auto& d = t.data;
        // Only bytes 1 to 3 are checked for "PNG". The 24-byte minimum lets be() read the width at
        // offset 16 and the height at offset 20, big-endian as the PNG header stores them.
        if (d.size() < 24 || d[1] != 'P' || d[2] != 'N' || d[3] != 'G')
            return std::unexpected(std::string("decode: the image format is unknown"));
        auto be = [&](std::size_t at) { return std::uint32_t(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3]; };
        LookupTexture l;
        // Lookups take an id from the shared counter. max_bytes is only recorded, never enforced.
        l.texture = next++;
        l.width = be(16);
        l.height = be(20);
        ++live_textures;
        ++textures_made;
        log.push_back(fmt::format("lookup {} T{} {}x{}{}", t.name, l.texture, l.width, l.height, mipmap ? " mips" : ""));
        return l;
    }
    std::expected<PassHandle, std::string> create_pass(const pack::PresetPass& src, const ChainPass& p) override {
        if (src.name == fail_pass) return std::unexpected(fmt::format("{}: pixel shader: refused", src.name));
        ++live_passes;
        // The log prints `next` before it advances, so the line names the handle that is returned.
        log.push_back(fmt::format("pass {} P{}", p.name, next));
        return next++;
    }
    std::expected<TextureId, std::string> create_render_target(std::uint32_t w, std::uint32_t h, std::uint32_t format,
                                                               bool mips) override {
        // The message imitates a device error, naming size and format, so tests can follow how a
        // failed target is reported.
        if (w == fail_target) return std::unexpected(fmt::format("texture {}x{} DXGI_FORMAT({}): no memory", w, h, format));
        ++live_textures;
        ++textures_made;
        log.push_back(fmt::format("target T{} {}x{} f{}{}", next, w, h, format, mips ? " mips" : ""));
        return next++;
    }
    std::expected<TextureId, std::string> create_copy_texture(std::uint32_t w, std::uint32_t h,
                                                              std::uint32_t format) override {
        ++live_textures;
        ++textures_made;
        log.push_back(fmt::format("copy-texture T{} {}x{} f{}", next, w, h, format));
        return next++;
    }
    void release_texture(TextureId t) override {
        --live_textures;
        log.push_back(fmt::format("release T{}", t));
    }
    void release_pass(PassHandle p) override {
        --live_passes;
        log.push_back(fmt::format("release P{}", p));
    }
    void draw(const Draw& d) override {
        std::string binds;
        for (const auto& [slot, view] : d.textures) binds += fmt::format(" {}:T{}", slot, view);
        // Preprocess draws log as "pre", others by their pass number. Each bound texture follows
        // as slot:T<id>, with " first" marking a first quad.
        log.push_back(fmt::format("draw {} -> T{} at {},{} {}x{}{}{}", d.preprocess ? "pre" : fmt::format("{}", d.pass),
                                  d.target, d.x, d.y, d.width, d.height, d.first_quad ? " first" : "", binds));
        draws.push_back(d);
        // Byte copies of the uniform and push data, kept in step with `draws`, so index i of all
        // three vectors describes the same draw.
        uniforms.emplace_back(d.uniform.begin(), d.uniform.end());
        pushes.emplace_back(d.push.begin(), d.push.end());
    }
    std::string fail_builtin;  // builtin_pass fails with this text when set
    std::expected<pack::PresetPass, std::string> builtin_pass(std::string name, const char* entry, bool vertical) override {
        // Any non-empty text makes every builtin pass fail with that text as the error.
        if (!fail_builtin.empty()) return std::unexpected(fail_builtin);
        // The fourth character of `entry` becomes the record's single byte, so `entry` needs at
        // least four characters; otherwise the record is built from the name and orientation.
        return builtin_pass_record(std::move(name), vertical, {1}, {std::uint8_t(entry[3])});
    }
    std::string snapshot_error;
    std::expected<std::filesystem::path, std::string> take_snapshot(TextureId back, std::uint32_t, std::uint32_t,
                                                                    const OutputRect& r,
                                                                    const std::filesystem::path& folder,
                                                                    const std::string& shader) override {
        // Logged before the error check, so a failed snapshot still appears in the log.
        log.push_back(fmt::format("snapshot T{} ({}, {}, {}, {}) {}", back, r.x, r.y, r.width, r.height, shader));
        if (!snapshot_error.empty()) return std::unexpected(snapshot_error);
        // On success only the path is built, from the sanitized shader name; no file is written.
        return folder / (stage::sanitize_name(shader) + ".png");
    }
    // These three only log; no texture or counter changes.
    void generate_mips(TextureId t) override { log.push_back(fmt::format("mips T{}", t)); }
    void copy(TextureId to, TextureId from) override { log.push_back(fmt::format("copy T{} <- T{}", to, from)); }
    void copy_region(TextureId to, std::uint32_t x, std::uint32_t y, TextureId from, const Box& b) override {
        log.push_back(fmt::format("copy T{} at {},{} <- T{} ({},{})-({},{})", to, x, y, from, b.x0, b.y0, b.x1, b.y1));
    }
};

}  // namespace qv::chain::testing
