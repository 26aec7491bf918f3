// Fuzz target: the dynamic pass on game memory of any bytes. A 16-byte header picks the
// switches, the fraction of the in-between view and where the instance table, the model table
// and the object types' model numbers lie; the rest is a 16 KiB region of game memory with
// unreadable memory after it. The model set is built from it, then a new step, its mirror, the
// next step, an in-between view and the dynamics check's hook run; the five lists must stay
// parallel and name only the scene's one mesh.
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "check.hpp"
#include "driver.hpp"
#include "pass.hpp"
#include "synthetic.hpp"

namespace {

using namespace qv;
using namespace qv::dynamics;

// Game address where the input's body is mapped; 0x4000 bytes make the 16 KiB region, and every
// pointer taken from the header is masked to land inside it.
constexpr uint32_t kArena = 0x20000000;
constexpr uint32_t kArenaSize = 0x4000;

// Aborting, rather than asserting through a test framework, is what makes the fuzzer record the
// input as a failure.
void check(bool ok) {
    if (!ok) std::abort();
}

// Sparse game memory that is also the pass's writer. write refuses a span that starts outside any
// region or runs past its region's end, so nothing is written in part. Example: a 4-byte write at
// kArena + 0x3FFE ends at kArena + 0x4002, past the end, and returns false.
class Memory final : public GuestWriter {
public:
    guestview::SparseMemory mem;
    bool write(uint32_t address, std::span<const std::byte> bytes) override {
        const auto r = mem.region(address);
        if (!r || r->end < uint64_t{address} + bytes.size()) return false;
        mem.write(address, bytes);
        return true;
    }
};

// Grows the buffer with zeros when the value would run past its end, so seeds can place words at
// any offset.
template <typename T>
void put(std::vector<uint8_t>& b, size_t at, T v) {
    if (b.size() < at + sizeof v) b.resize(at + sizeof v, 0);
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Three instances (a car, a smoke puff, a shadow) of models with two parts each.
void seeds(std::vector<std::vector<uint8_t>>& out) {
    // Header fields. Byte 1 = 128 gives t = 128/255, about 0.502. The table lies at offset 0 and
    // the model table at 0x1000. The four type model-number words lie at 0x80, 0x84, 0x88 and
    // 0x8C. Arena data starts at d[16].
    std::vector<uint8_t> d(16 + 0x3000, 0);
    d[0] = 0x00;
    d[1] = 128;
    put<uint16_t>(d, 2, 0x000);
    put<uint16_t>(d, 4, 0x1000);
    for (int k = 0; k < 4; ++k) put<uint16_t>(d, 6 + 2 * k, static_cast<uint16_t>(0x80 + 4 * k));
    const size_t a = 16;
    const uint32_t instances[] = {0x100, 0x400, 0x700};
    // Each of the three instances gets a table pointer, a type model number of 0, 1 or 2, a record
    // whose first word is that number, and a model record at 0x2000 + 0x400 i. The zero fourth
    // table word ends the list.
    for (int i = 0; i < 3; ++i) {
        put<uint32_t>(d, a + 4 * i, kArena + instances[i]);
        put<uint32_t>(d, a + 0x80 + 4 * i, static_cast<uint32_t>(i));
        const size_t r = a + instances[i];
        put<uint32_t>(d, r, static_cast<uint32_t>(i));
        put<int32_t>(d, r + 0x10, -500 - 100 * i);
        put<int32_t>(d, r + 0x20, 40);
        put<int32_t>(d, r + 0x48, 256);
        put<uint32_t>(d, a + 0x1000 + 4 * i, kArena + 0x2000 + 0x400 * i);
        const size_t m = a + 0x2000 + 0x400 * i;
        put<int32_t>(d, m, 100);
        put<uint32_t>(d, m + 20, 2);
        put<uint32_t>(d, m + 24, 0x200);
        put<uint32_t>(d, m + 28, 0x280);
        put<uint32_t>(d, m + 24 + 52 * 2, 0x200);
        put<uint32_t>(d, m + 0x200 + 24, 0x2000);
    }
    out.push_back(d);
    // The second seed is the same memory with all eight switch bits set.
    d[0] = 0xFF;
    out.push_back(d);
}

qv::fuzz::Seeds registered(seeds);

// The properties every run must keep. Each non-empty list has one entry per drawn instance. Every
// mesh is 0, because the scene holds only one mesh. Order ranks stay at most 64, the value the
// tests give smoke past the 63 car ranks.
void check_frame(const DynamicsFrame& f) {
    const size_t n = f.instances.size();
    check(n <= 2 * kMaxInstances * kMaxSlots);
    check(f.fades.empty() || f.fades.size() == n);
    check(f.tests.empty() || f.tests.size() == n);
    check(f.order.empty() || f.order.size() == n);
    check(f.dissolves.empty() || f.dissolves.size() == n);
    for (const auto& i : f.instances) check(i.mesh == 0);
    for (uint8_t o : f.order) check(o <= 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs shorter than the header are ignored.
    if (size < 16) return 0;
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(data[at] | data[at + 1] << 8); };
    const uint8_t flags = data[0];
    Memory m;
    m.mem.map_image(synthetic::kImageLink, synthetic::kImageHost, synthetic::kImageSize);
    m.mem.add_region(kArena, kArenaSize);
    // Inputs longer than the region are cut at 16 KiB.
    m.mem.write(kArena, std::as_bytes(std::span(data + 16, std::min<size_t>(size - 16, kArenaSize))));
    const auto link = [](uint32_t l) { return l + (synthetic::kImageHost - synthetic::kImageLink); };
    // Masking with kArenaSize - 4 = 0x3FFC keeps the word inside the region and 4-aligned. For
    // example, 0xFFFF becomes kArena + 0x3FFC.
    m.mem.put(link(kLinkInstanceTable), kArena + (u16(2) & (kArenaSize - 4)));
    m.mem.put(link(kLinkModelTable), kArena + (u16(4) & (kArenaSize - 4)));
    const char* names[] = {"auto", "asmoke", "ashadow", "aztri"};
    // Type entries are 28 bytes apart, with the name at offset 0 and the model-number pointer at
    // 12. These offsets are not masked, so they may reach up to 0xFFFF past kArena, into
    // unreadable memory.
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t entry = link(kLinkTypeList) + 28 * k;
        m.mem.write(entry, std::as_bytes(std::span(names[k], std::strlen(names[k]))));
        m.mem.put(entry + 12, kArena + u16(6 + 2 * k));  // may lie beyond the region
    }
    m.mem.put(link(kLinkTypeList) + 28 * 4 + 24, 0xFFFFFFFFu);
    m.mem.put(link(kLinkReflectScale), 2.0f);
    m.mem.put(link(kLinkReflectMatrix), 0.5f);
    m.mem.put(link(kLinkViewRight), 640);
    m.mem.put(link(kLinkViewBottom), 480);

    // All 156 part-mesh entries (4 models, 13 slots, 3 levels) name mesh 0, which is why
    // check_frame accepts only mesh 0.
    scene::ExtractedScene e;
    e.scene.meshes.push_back(synthetic::box_mesh(10));
    for (uint32_t model = 0; model < 4; ++model) {
        for (uint8_t slot = 0; slot < 13; ++slot) {
            for (uint8_t level = 0; level < 3; ++level) e.part_meshes.push_back({model, 0, slot, level});
        }
    }
    sink::MemorySink log;
    ModelSet set = build_model_set(m.mem, e, {true, 1}, log);

    PassOptions options;
    // Each of the header's eight flag bits turns one switch on or off.
    options.highest_detail = flags & 1;
    if (flags & 2) options.check = FrameRange{0, 1};
    options.smoke_dissolve = !(flags & 4);
    options.smoke_order = !(flags & 8);
    options.object_extents = flags & 16;
    options.info = flags & 32 ? 2 : 0;
    if (flags & 64) options.interp_check = FrameRange{0, 1};
    if (flags & 128) options.probe = 1;
    DynCheck dyn_check;
    dyn_check.reset();
    InterpCheck interp;
    const std::vector<uint8_t> fades{255};
    // Slot 1 gets no static fades, as a menu view. Slot 2 is the mirror. A non-zero frozen makes
    // an in-between view at the header's t.
    auto run = [&](uint64_t frame, uint8_t frozen, uint32_t slot) {
        DynamicsView v;
        v.static_fades = slot == 1 ? nullptr : &fades;
        v.interpolation = frozen;
        v.t = data[1] / 255.0f;
        v.frozen = frozen;
        v.slot = slot;
        v.mirror = slot == 2;
        v.view.projection.scale = {256, 256};
        v.view.projection.center = {320, 240};
        v.view.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        check_frame(dynamic_pass(set, PassGame{m.mem, &m, frame, true, log, &dyn_check, &interp}, options, v));
    };
    // The sequence is: a new step, its mirror on the same frame, the next step, then in-between
    // race and menu views of that step.
    run(1, 0, 0);
    run(1, 0, 2);
    run(2, 0, 0);
    run(2, 1, 0);
    run(2, 1, 1);
    // Only with the check on: the words the check's hook reads are set from header fields, each
    // masked into the region. Then the hook runs for frames 1 and 2.
    if (options.check) {
        m.mem.put(link(kLinkCurrentInstance), (kArena + (u16(2) & 0x3FF0)) | 0x40000000u);
        m.mem.put(link(kLinkPartVertices), kArena + (u16(14) & (kArenaSize - 1)));
        m.mem.put(link(kLinkCamera), kArena + (u16(12) & (kArenaSize - 1)));
        m.mem.put(link(kLinkPartEntry), u16(10));
        for (uint64_t frame : {1u, 2u}) check_after_transform(dyn_check, &set, m.mem, {{0, 1}, frame, false}, log);
    }
    return 0;
}
