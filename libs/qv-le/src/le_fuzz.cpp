// Fuzz target of the LE reader: parse, then lay the module out and apply its fixups at two
// load bases, as the image loader does. Seeds are modules made by the LE writer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver.hpp"
#include "le.hpp"
#include "lewriter.hpp"

namespace {

namespace lw = qv::lewriter;

lw::Fixup fixup(lw::FixupKind kind, uint32_t src, std::vector<int64_t> offsets, uint32_t tgt, uint32_t off) {
    lw::Fixup f;
    f.kind = kind;
    f.source_object = src;
    f.source_offsets = std::move(offsets);
    f.target_object = tgt;
    f.target_offset = off;
    return f;
}

void make_seeds(std::vector<std::vector<uint8_t>>& out) {
    // Small pages so that the seeds have many pages, records and straddles while staying short.
    lw::Module m;
    m.page_size = 0x40;
    lw::Object code;
    code.base_address = 0x10000;
    code.flags = lw::kCodeFlags;
    code.virtual_size = 0xA0;
    for (int i = 0; i < 0xA0; ++i) code.data.push_back(static_cast<uint8_t>(0x90 + i));
    lw::Object data;
    data.base_address = 0x20000;
    data.flags = lw::kDataFlags;
    data.virtual_size = 0x200;
    data.data.assign(0x70, 0x5A);
    m.objects = {code, data};
    m.fixups = {
        fixup(lw::FixupKind::Byte, 1, {0x01}, 2, 0x12),
        fixup(lw::FixupKind::Selector16, 1, {0x05}, 1, 0),
        fixup(lw::FixupKind::Far16_16, 1, {0x09}, 2, 0x34),
        fixup(lw::FixupKind::Offset16, 2, {0x3F}, 1, 0x56),
        fixup(lw::FixupKind::Far16_32, 2, {0x3C}, 1, 0x78),
        fixup(lw::FixupKind::Offset32, 2, {0x10, 0x20, 0x6E}, 2, 0x1F0),
        fixup(lw::FixupKind::Relative32, 1, {0x7E}, 2, 0x12345),
        fixup(lw::FixupKind::Offset32, 1, {-2}, 2, 0),
    };
    m.entry_object = 1;
    m.stack_object = 2;
    m.stack_offset = 0x200;
    m.auto_data_object = 2;
    m.name = "SEED";
    if (auto w = lw::write(m)) out.push_back(w->bytes);

    // The same with wide fields, aliases and single-page records.
    lw::Module wide = m;
    for (auto& f : wide.fixups) {
        f.object_number = lw::Width::Wide;
        f.offset = lw::Width::Wide;
        f.alias = true;
    }
    lw::WriteOptions single;
    single.straddle_records = false;
    if (auto w = lw::write(wide, single)) out.push_back(w->bytes);

    // Three objects, one without pages, source lists.
    lw::Module three = m;
    lw::Object bss;
    bss.base_address = 0x30000;
    bss.virtual_size = 0x100;
    three.objects.push_back(bss);
    three.fixups.push_back(fixup(lw::FixupKind::Offset32, 1, {0x30}, 3, 0x10));
    auto list = fixup(lw::FixupKind::Relative32, 2, {0x40}, 3, 0x20);
    list.source_list = true;
    three.fixups.push_back(list);
    if (auto w = lw::write(three)) out.push_back(w->bytes);
}

qv::fuzz::Seeds seeds(make_seeds);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto m = qv::le::parse({data, size});
    if (!m) {
        (void)qv::le::fmt_error(m.error());
        return 0;
    }
    (void)qv::le::image_span(*m);
    // Images are as large as the virtual sizes ask; keep a fuzz run's allocations modest
    // (the limit of apply_fixups itself is tested elsewhere).
    uint64_t images = 0;
    for (const auto& o : m->objects)
        images += (std::max<uint64_t>(o.data.size(), o.virtual_size) + m->page_size - 1) / m->page_size * m->page_size;
    for (uint32_t load : {0x30000000u, 0xFFFFF000u}) {
        auto bases = qv::le::object_bases(*m, load);
        if (images <= (16u << 20)) (void)qv::le::apply_fixups(*m, bases);
    }
    if (!m->objects.empty()) {
        std::vector<uint32_t> wrong(m->objects.size() + 1, 0);
        (void)qv::le::apply_fixups(*m, wrong);
    }
    return 0;
}
