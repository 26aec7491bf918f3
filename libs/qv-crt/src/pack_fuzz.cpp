// Fuzz target of the pack reader: open a pack from the input's bytes, then load every preset
// with and without code and derive its parameter lists, as the CRT page and the CRT stage do.
// Under AddressSanitizer a malloc hook aborts on any single allocation larger than a fixed
// multiple of the input's size: counts the input cannot hold never reach the allocator (the
// factor covers records whose in-memory form is larger than their smallest stored form, such as
// an option pair of two empty texts: 4 bytes stored, 64 in memory), and a loaded preset's code
// and texture bytes stay within the reader's bound for one preset.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crtpack.hpp"
#include "driver.hpp"
#include "pack.hpp"

namespace {

void make_seeds(std::vector<std::vector<uint8_t>>& out) {
    out.push_back(qv::crtpack::write(qv::crtpack::test_pack()).bytes);
    qv::crtpack::Pack one;
    one.categories = {"c"};
    one.shaders = qv::crtpack::test_pack().shaders;
    one.shaders.resize(1);
    one.entries = {{"e", 0, {{{0, {{"scale", "2"}}}}, {}, {{"ScanlineDark", 0.25f}}}}};
    out.push_back(qv::crtpack::write(one).bytes);
}
const qv::fuzz::Seeds seeds(make_seeds);

std::atomic<size_t> g_limit{0};

#if defined(__SANITIZE_ADDRESS__)
#define QV_ALLOC_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ALLOC_HOOK 1
#endif
#endif
#ifdef QV_ALLOC_HOOK
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
void on_malloc(const volatile void*, size_t n) {
    size_t limit = g_limit.load(std::memory_order_relaxed);
    if (limit != 0 && n > limit) {
        std::fprintf(stderr, "pack fuzz: an allocation of %zu bytes for an input allowing %zu\n", n, limit);
        std::abort();
    }
}
void on_free(const volatile void*) {}
const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif

struct Limit {
    explicit Limit(size_t input) { g_limit = input * 32 + 65536; }
    ~Limit() { g_limit = 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    Limit limit(size);
    auto pack = qv::pack::open_bytes(std::move(bytes));
    if (!pack) return 0;
    const auto& p = **pack;
    // Entries are bounded by the index; a few hundred presets are plenty to reach every record.
    for (uint32_t i = 0; i < p.entries.size() && i < 256; ++i) {
        (void)qv::pack::entry_name(p, i);
        for (bool code : {false, true}) {
            auto preset = qv::pack::load_preset(p, i, code);
            if (!preset) continue;
            // However often it names one range, a preset holds at most kPresetBytes.
            uint64_t held = 0;
            for (const auto& pass : preset->passes) held += pass.vertex_code.size() + pass.pixel_code.size();
            for (const auto& t : preset->textures) held += t.data.size();
            if (held > qv::pack::kPresetBytes) std::abort();
            (void)qv::pack::adjustable_params(*preset);
            for (const auto& pass : preset->passes) (void)qv::pack::pass_values(pass.params, preset->values);
        }
    }
    (void)qv::pack::find_entry(p, "test/scanline");
    return 0;
}
