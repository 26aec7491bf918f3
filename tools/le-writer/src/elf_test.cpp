// The ELF converter on programs built by gcc and ld at build time (see fixtures/), judged
// by readelf, objcopy and objdump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "le.hpp"
#include "test_bytes.hpp"
#include "lewriter.hpp"
#include "system_error.hpp"
#include "testing.hpp"

#if defined(__linux__) && defined(__i386__)
#include <sys/mman.h>
#endif

namespace qv {
namespace {

namespace lw = lewriter;
namespace fs = std::filesystem;

// The fixture folder comes from the build as QV_LEWRITER_FIXTURES; every test below reads its ELF
// inputs and the build-time prog.exe from here.
const fs::path kFixtures = QV_LEWRITER_FIXTURES;

using lwtest::get32;

// Shell-quotes a path so that commands built for testing::run keep temporary folders with spaces
// or odd characters as one word.
std::string q(const fs::path& p) { return testing::shell_quote(p.string()); }


// One row of readelf's relocation listing: offset is the link address of the site, type the R_386_
// name, and symbol_value the link address of the target that object_of places in an object (0 when
// the row shows no value).
struct Reloc {
    uint32_t offset = 0;
    std::string type;
    uint32_t symbol_value = 0;
    std::string symbol;
};

// `readelf -rW`: the relocations of every section.
std::vector<Reloc> readelf_relocations(const fs::path& elf) {
    // A failed readelf is recorded, but the output is still parsed so that later checks report
    // what is missing.
    auto r = testing::run("readelf -rW " + q(elf));
    EXPECT_EQ(r.status, 0);
    std::vector<Reloc> out;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Reloc x;
        std::string info, value;
        // Header and blank lines fail to read a hex offset, an info word and a type, and are
        // skipped; std::hex affects only the offset, since info and type are read as strings.
        if (!(f >> std::hex >> x.offset >> info >> x.type)) continue;
        if (x.type.rfind("R_386_", 0) != 0) continue;
        // The value column is hex text without a 0x prefix, so it is converted with base 16.
        if (f >> value) x.symbol_value = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
        f >> x.symbol;
        out.push_back(x);
    }
    return out;
}

// `readelf -sW`: symbol name to value.
std::map<std::string, uint32_t> readelf_symbols(const fs::path& elf) {
    auto r = testing::run("readelf -sW " + q(elf));
    EXPECT_EQ(r.status, 0);
    std::map<std::string, uint32_t> out;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Rows with fewer than eight fields (unnamed symbols, headings) fail here and are skipped.
        if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
        // Only numbered rows ("12:") of defined symbols count; a name that appears twice keeps the
        // value of its last row.
        if (num.size() < 2 || num.back() != ':' || !std::isdigit(static_cast<unsigned char>(num[0])) || ndx == "UND")
            continue;
        out[name] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    }
    return out;
}

// Converts prog.elf with entry symbol "entry" and a 0x4000-byte stack, writes it and parses the
// bytes back, so tests judge the LE file as read, while model keeps the converter's own module for
// fixup counts.
class ElfProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing judging tool fails the test at once rather than letting every check compare
        // against empty output.
        for (const char* judge : {"readelf", "objcopy", "objdump"})
            if (const auto missing = testing::missing_tool(judge)) FAIL() << *missing;
        elf_path = kFixtures / "prog.elf";
        elf = testing::read_file(elf_path);
        auto m = lw::from_elf(elf, {.entry_symbol = "entry", .stack_size = 0x4000});
        ASSERT_TRUE(m.has_value()) << m.error();
        model = *m;
        auto w = lw::write(model);
        ASSERT_TRUE(w.has_value()) << w.error();
        auto p = le::parse(w->bytes);
        ASSERT_TRUE(p.has_value()) << le::fmt_error(p.error());
        module = *p;
        symbols = readelf_symbols(elf_path);
        relocations = readelf_relocations(elf_path);
        // The linked image as objcopy lays it out, from the lowest address (0x10000).
        testing::TempDir dir;
        // The flat image is read before dir goes out of scope at the end of SetUp, which removes
        // the file.
        ASSERT_EQ(testing::run("objcopy -O binary " + q(elf_path) + " " + q(dir / "flat.bin")).status, 0);
        flat = testing::read_file(dir / "flat.bin");
    }

    // The link-time byte at a link address (0 past the stored bytes, as in .bss).
    uint8_t linked(uint32_t link) const {
        // A link address below 0x10000 wraps to a huge unsigned offset and so also reads as 0.
        const uint32_t at = link - 0x10000;
        return at < flat.size() ? flat[at] : 0;
    }
    uint32_t linked32(uint32_t link) const {
        // Little-endian assembly; the top byte is widened to uint32_t first because a byte of 0x80
        // or more shifted left by 24 as an int would overflow.
        return linked(link) | linked(link + 1) << 8 | linked(link + 2) << 16 | static_cast<uint32_t>(linked(link + 3)) << 24;
    }
    // Index of the object that holds a link address.
    size_t object_of(uint32_t link) const {
        for (size_t i = 0; i < module.objects.size(); ++i) {
            const auto& o = module.objects[i];
            // An object covers the larger of its virtual size and its stored bytes; subtracting
            // the base before comparing avoids overflow near the top of the address space.
            if (link >= o.base_address && link - o.base_address < std::max<uint64_t>(o.virtual_size, o.data.size()))
                return i;
        }
        // An address in no object is a failure, but 0 is returned so that the caller can go on and
        // report more.
        ADD_FAILURE() << fmt::format("{:#x} lies in no object", link);
        return 0;
    }
    // Maps a link address to its host address: with bases {0x30000000, 0x30008000, 0x30010000},
    // link 0x18010 lies in object 1 and becomes 0x30008010.
    uint32_t host(const std::vector<uint32_t>& bases, uint32_t link) const {
        const size_t i = object_of(link);
        return bases[i] + (link - module.objects[i].base_address);
    }
    // A missing symbol is a failure and reads as 0, so a typo shows as a named failure rather than
    // a crash.
    uint32_t sym(const std::string& name) const {
        auto it = symbols.find(name);
        EXPECT_NE(it, symbols.end()) << name;
        return it == symbols.end() ? 0 : it->second;
    }

    fs::path elf_path;
    std::vector<uint8_t> elf, flat;
    lw::Module model;
    le::LeModule module;
    std::map<std::string, uint32_t> symbols;
    std::vector<Reloc> relocations;
};

// Objects, flags, entry and stack are checked against the three segments of prog.elf, at 0x10000,
// 0x18000 and 0x20000.
TEST_F(ElfProgram, ObjectsFollowTheSegments) {
    ASSERT_EQ(module.objects.size(), 3u);
    const uint32_t bases[] = {0x10000, 0x18000, 0x20000};
    const uint32_t flags[] = {lw::kCodeFlags, lw::kCodeFlags, lw::kDataFlags};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(module.objects[i].base_address, bases[i]) << i;
        EXPECT_EQ(module.objects[i].flags, flags[i]) << i;
        // Only the two code objects carry the executable bit (4).
        EXPECT_EQ(module.objects[i].flags & le::kExecutableObject, i < 2 ? 4u : 0u);
    }
    // The object data is the linked image.
    for (const auto& o : module.objects)
        for (size_t k = 0; k < o.data.size(); ++k)
            ASSERT_EQ(o.data[k], linked(o.base_address + static_cast<uint32_t>(k)))
                << fmt::format("{:#x}", o.base_address + k);
    // LE object numbers count from 1: object 1 holds entry, at its offset from 0x10000.
    EXPECT_EQ(module.entry_object, 1u);
    EXPECT_EQ(module.entry_offset, sym("entry") - 0x10000);
    // The stack sits above .bss in the data object, which is also the automatic-data object.
    const uint32_t bss_end = sym("bss_thing") + 4 - 0x20000;
    EXPECT_EQ(module.stack_object, 3u);
    // The stack top is the end of .bss rounded up to 16 plus the asked 0x4000: a .bss end of 0x105
    // gives 0x110 + 0x4000 = 0x4110, and the data object's virtual size ends exactly there.
    EXPECT_EQ(module.stack_offset, (bss_end + 15) / 16 * 16 + 0x4000);
    EXPECT_EQ(module.objects[2].virtual_size, module.stack_offset);
    EXPECT_EQ(module.auto_data_object, 3u);
}

// With stack size 0 no object holds a stack, yet the data object remains the automatic-data object
// and ends at .bss unrounded.
TEST_F(ElfProgram, NoStackAsked) {
    auto m = lw::from_elf(elf, {.stack_size = 0});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->stack_object, 0u);
    EXPECT_EQ(m->stack_offset, 0u);
    EXPECT_EQ(m->auto_data_object, 3u);
    EXPECT_EQ(m->objects[2].virtual_size, sym("bss_thing") + 4 - 0x20000);
}

// An absolute relocation always needs a fixup; a PC-relative one needs one only when site and
// target lie in different objects, since within one object their distance never changes.
TEST_F(ElfProgram, OneFixupPerRelocationThatMoves) {
    size_t absolute = 0, crossing = 0;
    for (const auto& r : relocations) {
        if (r.type == "R_386_32") ++absolute;
        if (r.type == "R_386_PC32" || r.type == "R_386_PLT32")
            crossing += object_of(r.offset) != object_of(r.symbol_value);
    }
    EXPECT_GE(absolute, 10u);
    EXPECT_EQ(crossing, 2u);  // entry -> far_add, far_add -> near_twice
    size_t offset32 = 0, relative32 = 0;
    for (const auto& f : model.fixups) {
        offset32 += f.kind == lw::FixupKind::Offset32;
        relative32 += f.kind == lw::FixupKind::Relative32;
    }
    // The model's fixups are exactly these two kinds, one per qualifying relocation and no more.
    EXPECT_EQ(offset32, absolute);
    EXPECT_EQ(relative32, crossing);
    EXPECT_EQ(model.fixups.size(), absolute + crossing);
    // The pointer across the page boundary is carried by a record on each page.
    const uint32_t p = sym("cross") + 2;
    // The pointer starts 2 bytes before a page end, so its 4 bytes span two pages; LE keeps fixup
    // records per page, so each page carries one, and both read back as the same object offset.
    ASSERT_EQ(p % 0x1000, 0xFFEu);
    const auto n = std::count_if(module.fixups.begin(), module.fixups.end(), [&](const le::LeFixup& f) {
        return f.source_object == 3 && f.source_offset == p - 0x20000;
    });
    EXPECT_EQ(n, 2);
}

TEST_F(ElfProgram, RelocatedAtTwoBases) {
    // Two load bases check that the result does not depend on one particular address.
    for (uint32_t load : {0x30000000u, 0x0BAD0000u}) {
        SCOPED_TRACE(fmt::format("load base {:#x}", load));
        const auto bases = le::object_bases(module, load);
        // object_bases keeps the link spacing between objects (0x8000 apart), so here every object
        // moves by the same delta, load - 0x10000.
        ASSERT_EQ(bases, (std::vector<uint32_t>{load, load + 0x8000, load + 0x10000}));
        auto images = le::apply_fixups(module, bases);
        ASSERT_TRUE(images.has_value()) << le::fmt_error(images.error());
        // Reads 32 bits from the relocated image of whichever object holds the link address.
        auto at = [&](uint32_t link) { return get32((*images)[object_of(link)], link - module.objects[object_of(link)].base_address); };

        // Pointer tables hold host addresses.
        const uint32_t table = sym("table");
        EXPECT_EQ(at(table), host(bases, sym("counter")));
        EXPECT_EQ(at(table + 4), host(bases, sym("message")));
        EXPECT_EQ(at(table + 8), host(bases, sym("far_add")));
        EXPECT_EQ(at(table + 12), host(bases, sym("bss_thing")));
        EXPECT_EQ(at(table + 16), host(bases, sym("ops")));
        EXPECT_EQ(at(sym("ops")), host(bases, sym("near_twice")));
        EXPECT_EQ(at(sym("ops") + 4), host(bases, sym("sq")));
        EXPECT_EQ(at(sym("cross") + 2), host(bases, sym("counter")));

        // Every relocation site holds the linked value moved by the delta of its target
        // (R_386_32) or by the difference of the deltas (PC-relative); every other byte is
        // the linked byte.
        std::vector<std::vector<bool>> site(module.objects.size());
        // site marks the bytes inside relocation fields so that every byte outside them can be
        // compared with the linked image afterwards.
        for (size_t i = 0; i < site.size(); ++i) site[i].assign((*images)[i].size(), false);
        for (const auto& r : relocations) {
            const size_t s = object_of(r.offset);
            const size_t t = object_of(r.symbol_value);
            // ds and dt are how far the site's and the target's objects moved; with the bases
            // above both equal load - 0x10000, so a PC-relative site keeps its linked value while
            // R_386_32 sites gain the delta.
            const uint32_t ds = bases[s] - module.objects[s].base_address;
            const uint32_t dt = bases[t] - module.objects[t].base_address;
            const uint32_t v = linked32(r.offset);
            uint32_t want = v;
            if (r.type == "R_386_32") want = v + dt;
            else if (r.type == "R_386_PC32" || r.type == "R_386_PLT32") want = v + dt - ds;
            else ADD_FAILURE() << r.type;
            EXPECT_EQ(at(r.offset), want) << fmt::format("{} at {:#x} against {}", r.type, r.offset, r.symbol);
            // Each kept type is a 4-byte field, so exactly four bytes per site are excluded from
            // the byte-for-byte comparison.
            for (uint32_t k = 0; k < 4; ++k) site[s][r.offset - module.objects[s].base_address + k] = true;
        }
        for (size_t i = 0; i < module.objects.size(); ++i) {
            const auto& img = (*images)[i];
            for (size_t k = 0; k < img.size(); ++k) {
                if (site[i][k]) continue;
                const uint32_t link = module.objects[i].base_address + static_cast<uint32_t>(k);
                ASSERT_EQ(img[k], linked(link)) << fmt::format("{:#x}", link);
            }
        }
    }
}

// The two relocated code objects are written as raw files and disassembled at their host bases;
// each call found in the ELF's own disassembly must there call the callee's host address.
TEST_F(ElfProgram, RelocatedCallsDisassemble) {
    const uint32_t load = 0x30000000;
    const auto bases = le::object_bases(module, load);
    auto images = le::apply_fixups(module, bases);
    ASSERT_TRUE(images.has_value());
    testing::TempDir dir;
    for (size_t i = 0; i < 2; ++i) testing::write_file(dir / fmt::format("code{}.bin", i), (*images)[i]);
    // The ELF's own disassembly gives the call sites; the relocated bytes must disassemble
    // to calls of the callees' host addresses.
    struct Call {
        std::string caller, callee;
    } calls[] = {{"entry", "far_add"}, {"far_add", "near_twice"}, {"entry", "sq"}};
    auto linked_dis = testing::run("objdump -d -M intel " + q(elf_path));
    ASSERT_EQ(linked_dis.status, 0);
    for (const auto& c : calls) {
        // "   10032:\te8 c9 7f 00 00       \tcall   18000 <far_add>"
        const std::string needle = fmt::format("call   {:x} <{}>", sym(c.callee), c.callee);
        const auto pos = linked_dis.output.find(needle);
        ASSERT_NE(pos, std::string::npos) << needle;
        // stoul skips the leading spaces of the objdump line and stops at the colon, giving the
        // address of the call instruction.
        const auto line_start = linked_dis.output.rfind('\n', pos) + 1;
        const uint32_t site = static_cast<uint32_t>(std::stoul(linked_dis.output.substr(line_start, pos - line_start), nullptr, 16));
        const size_t obj = object_of(site);
        auto host_dis = testing::run(fmt::format("objdump -D -b binary -m i386 -M intel --adjust-vma={:#x} {}", bases[obj],
                                                 q(dir / fmt::format("code{}.bin", obj))));
        ASSERT_EQ(host_dis.status, 0);
        const std::string want_site = fmt::format("{:x}:", host(bases, site));
        const auto hpos = host_dis.output.find(want_site);
        ASSERT_NE(hpos, std::string::npos) << want_site;
        const std::string line = host_dis.output.substr(hpos, host_dis.output.find('\n', hpos) - hpos);
        // The call operand being the callee's host address shows that the relative displacement is
        // right after relocation.
        EXPECT_NE(line.find(fmt::format("call   0x{:x}", host(bases, sym(c.callee)))), std::string::npos) << line;
    }
}

// The build-time prog.exe must match, byte for byte, what write() makes from the fixture's model
// now.
TEST_F(ElfProgram, Elf2leAtBuildTimeWroteTheSameModule) {
    auto exe = testing::read_file(kFixtures / "prog.exe");
    auto w = lw::write(model);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(exe, w->bytes);
}

#if defined(__linux__) && defined(__i386__)
// The relocated program runs: twice, at two places at once.
TEST_F(ElfProgram, RelocatedProgramRuns) {
    // Both regions are mapped before either copy runs, so the two relocated copies sit at
    // different addresses at once; anonymous mappings start zeroed, which provides .bss beyond
    // each object's stored bytes.
    const uint32_t span = le::image_span(module);
    void* maps[2];
    for (auto& m : maps) {
        m = mmap(nullptr, span, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
    }
    for (void* m : maps) {
        // Host pointers must fit in 32 bits for object_bases, which is why this test runs only on
        // 32-bit x86 Linux.
        const auto bases = le::object_bases(module, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m)));
        auto images = le::apply_fixups(module, bases);
        ASSERT_TRUE(images.has_value());
        for (size_t i = 0; i < images->size(); ++i)
            std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(bases[i])), (*images)[i].data(), (*images)[i].size());
        // entry_object counts from 1, hence the - 1 to index bases.
        auto entry = reinterpret_cast<int (*)()>(static_cast<uintptr_t>(bases[module.entry_object - 1] + module.entry_offset));
        auto counter_address = reinterpret_cast<int* (*)()>(static_cast<uintptr_t>(host(bases, sym("counter_address"))));
        EXPECT_EQ(entry(), 187);
        // counter_address must return the host address of counter in this copy, not the link
        // address or the other copy's.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(counter_address()), host(bases, sym("counter")));
        EXPECT_EQ(*counter_address(), 5);
    }
    // Both mappings are released only after both copies have run.
    for (void* m : maps) munmap(m, span);
}
#endif

// ---------------------------------------------------------------------------------------
// Refusals

TEST(ElfToLe, RefusesWhatLeCannotExpress) {
    // Each fixture must fail with an error containing its message; prog.o is ELF type 1, a
    // relocatable object rather than an executable.
    struct Case {
        std::string file, message;
    } cases[] = {
        {"pic.elf", "cannot be expressed as an LE fixup (build without -fpic/-fpie)"},
        {"abs16.elf", "R_386_16 at 0x2000 in .data against start cannot be expressed as an LE fixup"},
        {"prog-norelocs.elf", "the executable has no relocations for its loaded sections; link it with ld --emit-relocs"},
        {"prog.o", "not an ELF executable (type 1); link it with ld"},
    };
    for (const auto& c : cases) {
        auto m = lw::from_elf(testing::read_file(kFixtures / c.file));
        ASSERT_FALSE(m.has_value()) << c.file;
        EXPECT_NE(m.error().find(c.message), std::string::npos) << c.file << ": " << m.error();
    }
    // A missing entry symbol is refused with exactly this message, even when the file converts
    // otherwise.
    auto m = lw::from_elf(testing::read_file(kFixtures / "prog.elf"), {.entry_symbol = "no_such_symbol"});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "entry symbol no_such_symbol not found");
}

TEST(ElfToLe, DamagedFilesFailCleanly) {
    const auto good = testing::read_file(kFixtures / "prog.elf");
    // Each case changes one byte of a good file: the magic at 0, the class at 4, the data encoding
    // at 5, the machine at 18, and the top bytes of the program and section header offsets at 31
    // and 35, which push those tables far past the end.
    struct Case {
        size_t at;
        uint8_t value;
        std::string message;
    } cases[] = {
        {0, 0x7E, "not an ELF file"},
        {4, 2, "not a 32-bit little-endian ELF file"},
        {5, 2, "not a 32-bit little-endian ELF file"},
        {18, 62, "not an i386 ELF file (machine 62)"},
        {31, 0x7F, "the program header table lies outside the file"},
        {35, 0x7F, "the section header table lies outside the file"},
    };
    for (const auto& c : cases) {
        auto b = good;
        b[c.at] = c.value;
        auto m = lw::from_elf(b);
        ASSERT_FALSE(m.has_value()) << c.at;
        EXPECT_EQ(m.error(), c.message);
    }
    // Empty input is refused as not ELF, before any field is read.
    EXPECT_EQ(lw::from_elf({}).error(), "not an ELF file");
    // Cut anywhere: an error, never a crash or a read past the end.
    for (size_t n = 0; n < good.size(); n += 7) {
        std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
        EXPECT_FALSE(lw::from_elf(b).has_value()) << n;
    }
}

TEST(ElfToLe, SegmentPlacement) {
    // Program header i's p_vaddr.
    auto vaddr_at = [](const std::vector<uint8_t>& elf, uint32_t i) { return get32(elf, 28) + 32 * i + 8; };
    // Writes a 32-bit value little-endian at a byte offset.
    auto set = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    // A segment off a page boundary becomes an object from the boundary below it.
    auto code = testing::read_file(kFixtures / "codeonly.elf");
    ASSERT_EQ(get32(code, vaddr_at(code, 0)), 0x10000u);
    // Raising the segment's address and the entry point (e_entry at byte 24) by 0x10 moves the
    // object start back down to the page at 0x10000, with 0x10 leading bytes before the old data
    // and the entry at offset 0x10.
    auto moved = code;
    set(moved, vaddr_at(moved, 0), 0x10010);
    set(moved, 24, 0x10010);  // e_entry
    auto m = lw::from_elf(moved, {.stack_size = 0});
    ASSERT_TRUE(m.has_value()) << m.error();
    auto plain = lw::from_elf(code, {.stack_size = 0});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(m->objects[0].base_address, 0x10000u);
    EXPECT_EQ(m->objects[0].virtual_size, plain->objects[0].virtual_size + 0x10);
    ASSERT_EQ(m->objects[0].data.size(), plain->objects[0].data.size() + 0x10);
    EXPECT_TRUE(std::equal(plain->objects[0].data.begin(), plain->objects[0].data.end(), m->objects[0].data.begin() + 0x10));
    EXPECT_EQ(m->entry_offset, 0x10u);
    // Segments sharing a page are refused.
    auto prog = testing::read_file(kFixtures / "prog.elf");
    ASSERT_EQ(get32(prog, vaddr_at(prog, 1)), 0x18000u);
    set(prog, vaddr_at(prog, 1), 0x10F00);
    auto r = lw::from_elf(prog);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "segments at 0x10000 and 0x10f00 share a 4096-byte page; align the segments to the page size");
}

// A code-only program with a 0x1800-byte stack gets a second, data-less object at the next page,
// 0x11000, whose whole virtual size is the stack, with the stack top at its end.
TEST(ElfToLe, StackInAnObjectOfItsOwn) {
    // Code alone: the stack gets an object above it, which is also the automatic data.
    auto m = lw::from_elf(testing::read_file(kFixtures / "codeonly.elf"), {.stack_size = 0x1800});
    ASSERT_TRUE(m.has_value()) << m.error();
    ASSERT_EQ(m->objects.size(), 2u);
    EXPECT_EQ(m->objects[0].base_address, 0x10000u);
    EXPECT_EQ(m->objects[0].flags, lw::kCodeFlags);
    EXPECT_EQ(m->objects[1].base_address, 0x11000u);
    EXPECT_EQ(m->objects[1].flags, lw::kDataFlags);
    EXPECT_EQ(m->objects[1].virtual_size, 0x1800u);
    EXPECT_TRUE(m->objects[1].data.empty());
    EXPECT_EQ(m->stack_object, 2u);
    EXPECT_EQ(m->stack_offset, 0x1800u);
    EXPECT_EQ(m->auto_data_object, 2u);
    EXPECT_EQ(m->entry_object, 1u);
    EXPECT_EQ(m->entry_offset, 0u);
    // The only fixup is the 32-bit operand at offset 1 of the code object, pointing at offset 0 of
    // the same object.
    ASSERT_EQ(m->fixups.size(), 1u);  // movl $start: an address in its own object
    EXPECT_EQ(m->fixups[0].source_offsets, std::vector<int64_t>{1});
    EXPECT_EQ(m->fixups[0].target_offset, 0u);
    // Without a stack, the code-only program has just its code object and no automatic-data object
    // (0).
    auto none = lw::from_elf(testing::read_file(kFixtures / "codeonly.elf"), {.stack_size = 0});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->objects.size(), 1u);
    EXPECT_EQ(none->stack_object, 0u);
    EXPECT_EQ(none->auto_data_object, 0u);
}

// ---------------------------------------------------------------------------------------
// The command-line tool

testing::CommandResult elf2le(const std::string& args) {
    std::string emulator = QV_EMULATOR;
    std::string cmd = emulator.empty() ? "" : testing::shell_quote(emulator) + " ";
    return testing::run(cmd + testing::shell_quote(QV_ELF2LE) + " " + args + " 2>&1");
}

// A good run must print nothing, write a parseable LE file with three objects and leave no
// temporary file behind.
TEST(Elf2le, CommandLine) {
    testing::TempDir dir;
    auto ok = elf2le(q(kFixtures / "prog.elf") + " " + q(dir / "out.exe") + " --stack-size 4096");
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(ok.output, "");
    auto m = le::parse(testing::read_file(dir / "out.exe"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->objects.size(), 3u);
    EXPECT_FALSE(fs::exists(dir / "out.exe.tmp"));

    // A device that reads without end, and the system's words for a missing file and folder.
#if defined(_WIN32)
    const std::string kDevice = "NUL";
    const std::string kMissingFile = platform::system_error_text(2);    // ERROR_FILE_NOT_FOUND
    const std::string kMissingFolder = platform::system_error_text(3);  // ERROR_PATH_NOT_FOUND
#else
    const std::string kDevice = "/dev/zero";
    const std::string kMissingFile = "No such file or directory";
    const std::string kMissingFolder = kMissingFile;
#endif
    // The folder holds a file so that a failed write over the folder can be seen not to disturb
    // its contents.
    fs::create_directory(dir / "folder");
    testing::write_file(dir / "folder" / "kept", std::string("a file in the folder"));
    struct Case {
        std::string args;
        int status;
        std::string output;
    } cases[] = {
        {"", 2, "elf2le: expected an input and an output file\nusage: elf2le IN.elf OUT.exe [--entry SYMBOL] [--stack-size N]\n"},
        {"a b c", 2, "elf2le: c is a file too many: expected an input and an output file\n"},
        {"a b --stack-size x", 2, "elf2le: --stack-size x is not a number\n"},
        {"a b --stack-size 0x100000000", 2, "elf2le: --stack-size 0x100000000 is too large: at most 0xffffffff\n"},
        {"a b --entry", 2, "elf2le: --entry needs a value\n"},
        {"a b --frobnicate", 2, "elf2le: unknown option --frobnicate\n"},
        {"- b", 2, "elf2le: unknown option -\nusage: elf2le "},
        {"a -", 2, "elf2le: unknown option -\nusage: elf2le "},
        {q(dir / "missing.elf") + " " + q(dir / "x.exe"), 1,
         "elf2le: cannot read " + (dir / "missing.elf").string() + ": " + kMissingFile + "\n"},
        {q(dir.path()) + " " + q(dir / "x.exe"), 1,
         "elf2le: cannot read " + dir.path().string() + ": it is a folder, not a file\n"},
        {kDevice + " " + q(dir / "x.exe"), 1, "elf2le: cannot read " + kDevice + ": it is a device, not a file\n"},
        {q(kFixtures / "prog.elf") + " " + q(dir / "no-folder" / "x.exe"), 1,
         "elf2le: cannot write " + (dir / "no-folder" / "x.exe").string() + ": " + kMissingFolder + "\n"},
        {q(kFixtures / "prog.elf") + " " + q(dir / "folder"), 1,
         "elf2le: cannot write " + (dir / "folder").string() + ": it is a folder, not a file\n"},
        {q(kFixtures / "pic.elf") + " " + q(dir / "pic.exe"), 1, "cannot be expressed as an LE fixup"},
        {q(kFixtures / "prog.elf") + " " + q(dir / "y.exe") + " --entry nothing", 1,
         "elf2le: " + (kFixtures / "prog.elf").string() + ": entry symbol nothing not found\n"},
    };
    // Outputs are matched by substring, so a case can check just the start of the usage text or
    // one part of a longer message.
    for (const auto& c : cases) {
        auto r = elf2le(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << c.args << ": " << r.output;
    }
    // Failed runs leave no output file at all, not even an empty one.
    EXPECT_FALSE(fs::exists(dir / "pic.exe"));
    EXPECT_FALSE(fs::exists(dir / "y.exe"));
    EXPECT_FALSE(fs::exists(dir / "x.exe"));
    EXPECT_TRUE(fs::exists(dir / "folder" / "kept"));
    // Only what the runs were to write, and what the test made.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"folder", "out.exe"}));
}

// elf2le makes only its own new file and removes only that: a user's files named like it are
// left, and a failure names the path that failed.
TEST(Elf2le, TouchesOnlyTheFilesItMakes) {
    testing::TempDir dir;
    testing::write_file(dir / "bad.tmp", std::string("notes"));
    fs::create_directory(dir / "bad");
    auto r = elf2le(q(kFixtures / "prog.elf") + " " + q(dir / "bad"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "elf2le: cannot write " + (dir / "bad").string() + ": it is a folder, not a file\n");
    ASSERT_TRUE(fs::exists(dir / "bad.tmp"));
    const auto notes = testing::read_file(dir / "bad.tmp");
    EXPECT_EQ(std::string(notes.begin(), notes.end()), "notes");

    // A folder where an older tool put its temporary file is no obstacle.
    fs::create_directory(dir / "out.exe.tmp");
    r = elf2le(q(kFixtures / "prog.elf") + " " + q(dir / "out.exe"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(le::parse(testing::read_file(dir / "out.exe")).has_value());
    EXPECT_TRUE(fs::is_directory(dir / "out.exe.tmp"));

    // Only the test's own files and the new out.exe remain afterwards.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"bad", "bad.tmp", "out.exe", "out.exe.tmp"}));
}

// An input larger than any program elf2le can convert (a 32-bit ELF file's parts all lie within
// 4 GiB) is refused by its size, unread: a sparse file of 4 GiB and one byte.
TEST(Elf2le, RefusesAnInputLargerThan4GiB) {
    // The file starts as a real ELF and is then extended to 2^32 + 1 bytes; resize_file leaves a
    // hole, so the disk need not hold 4 GiB.
    testing::TempDir dir;
    testing::write_file(dir / "big.elf", testing::read_file(kFixtures / "prog.elf"));
    fs::resize_file(dir / "big.elf", (uint64_t{1} << 32) + 1);
    auto r = elf2le(q(dir / "big.elf") + " " + q(dir / "out.exe"));
    EXPECT_EQ(r.status, 1);
    // The limit in the message is kLargestInput, 4294967295, one byte less than the file.
    EXPECT_EQ(r.output,
              "elf2le: cannot read " + (dir / "big.elf").string() + ": it has 4294967297 bytes, more than 4294967295\n");
    // Refused before conversion, so no output is made.
    EXPECT_FALSE(fs::exists(dir / "out.exe"));
}

}  // namespace
}  // namespace qv
