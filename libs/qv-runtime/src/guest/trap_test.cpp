#include "guest/trap.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest/log.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "memory.hpp"
#include "hardware/ports.hpp"
#include "guest/segments.hpp"
#include "rumble.hpp"
#include "test_code.hpp"
#include "testing.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace qv::trap {
namespace {

using platform::Registers;
using platform::test_code::CodeBlock;
using platform::test_code::join;
using platform::test_code::le32;
using x86::Register;

// ---- Register and operand helpers ----

TEST(TrapRegisters, ReadAndWriteByWidth) {
    Registers r;
    r.eax = 0x11223344;
    r.ecx = 0x55667788;
    r.ebx = 0xAABBCCDD;
    r.edi = 0x01020304;
    EXPECT_EQ(read_register(r, Register::AL), 0x44u);
    EXPECT_EQ(read_register(r, Register::AH), 0x33u);
    EXPECT_EQ(read_register(r, Register::BH), 0xCCu);
    EXPECT_EQ(read_register(r, Register::CX), 0x7788u);
    EXPECT_EQ(read_register(r, Register::DI), 0x0304u);
    EXPECT_EQ(read_register(r, Register::EBX), 0xAABBCCDDu);
    EXPECT_FALSE(read_register(r, Register::DS));
    EXPECT_FALSE(read_register(r, Register::XMM0));

    struct Case {
        Register reg;
        uint32_t value;
        uint32_t eax_after;
    } cases[] = {
        {Register::AL, 0xFFFFFFAB, 0x112233AB},
        {Register::AX, 0xFFFFBEEF, 0x1122BEEF},
        {Register::EAX, 0xCAFEBABE, 0xCAFEBABE},
    };
    for (const auto& c : cases) {
        Registers w = r;
        ASSERT_TRUE(write_register(w, c.reg, c.value).has_value());
        EXPECT_EQ(w.eax, c.eax_after) << x86::register_name(c.reg);
    }
    for (Register bad : {Register::AH, Register::BH, Register::ES, Register::ST0}) {
        Registers w = r;
        auto result = write_register(w, bad, 1);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), fmt::format("unsupported destination register {}", x86::register_name(bad)));
        EXPECT_EQ(w.eax, r.eax);
    }
}

x86::Instruction decode_bytes(std::vector<uint8_t> bytes, uint32_t ip = 0x1000) {
    auto insn = x86::decode(bytes, ip);
    EXPECT_TRUE(insn.has_value());
    return insn.value_or(x86::Instruction{});
}

class TrapOperands : public ::testing::Test {
protected:
    void SetUp() override { (void)dpmi::initial_descriptors(); }
    void TearDown() override { (void)dpmi::initial_descriptors(); }
};

TEST_F(TrapOperands, AddressesWithVirtualBases) {
    auto& vs = runtime::virtual_segments;
    vs.base[runtime::kFs] = 0x400000;
    vs.base[runtime::kEs] = 0x100000;
    vs.base[runtime::kSs] = 0x20;
    Registers r;
    r.ebx = 0x1000;
    r.ecx = 3;
    r.ebp = 0x5000;
    r.esi = 0x600;
    r.edi = 0x700;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        unsigned operand;
        std::optional<uint32_t> address;
    } cases[] = {
        {"mov eax,[ebx+ecx*4+0x10]", {0x8B, 0x44, 0x8B, 0x10}, 1, 0x101Cu},
        {"mov eax,fs:[ebx+0x10]", {0x64, 0x8B, 0x43, 0x10}, 1, 0x401010u},
        {"mov eax,[ebp-4] (SS)", {0x8B, 0x45, 0xFC}, 1, 0x501Cu},
        {"lea eax,fs:[ebx+0x10] (offset only)", {0x64, 0x8D, 0x43, 0x10}, 1, 0x1010u},
        {"mov eax,[bx+si] (16-bit wrap)", {0x67, 0x8B, 0x00}, 1, 0x1600u},
        {"mov eax,[0x46c]", {0xA1, 0x6C, 0x04, 0x00, 0x00}, 1, 0x46Cu},
        {"movsb source and destination", {0xA4}, 1, 0x600u},
        {"movsb destination in ES", {0xA4}, 0, 0x100700u},
        {"fs movsb source", {0x64, 0xA4}, 1, 0x400600u},
        {"register operand", {0x8B, 0xC3}, 0, 0u},
        {"missing operand", {0x8B, 0xC3}, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        auto insn = decode_bytes(c.bytes);
        EXPECT_EQ(operand_address(r, insn, c.operand), c.address) << c.what;
    }
}

TEST(TrapOperandsText, EffectiveSegmentAndText) {
    auto plain = decode_bytes({0x8B, 0x45, 0xFC});
    EXPECT_EQ(effective_segment(plain, Register::EBP), Register::SS);
    EXPECT_EQ(effective_segment(plain, Register::ESP), Register::SS);
    EXPECT_EQ(effective_segment(plain, Register::BP), Register::SS);
    EXPECT_EQ(effective_segment(plain, Register::EBX), Register::DS);
    auto es = decode_bytes({0x26, 0x8B, 0x45, 0xFC});
    EXPECT_EQ(effective_segment(es, Register::EBP), Register::ES);
    EXPECT_EQ(instruction_text(decode_bytes({0x64, 0x8B, 0x43, 0x10})), "mov    eax,DWORD PTR fs:[ebx+0x10]");
    EXPECT_EQ(instruction_text(decode_bytes({0xE4, 0x60})), "in     al,0x60");
}

// ---- Game-code snippets run for real ----

// The register set a snippet starts with and the one it leaves.
struct GuestRegs {
    uint32_t eax = 0, ecx = 0, edx = 0, ebx = 0, esp = 0, ebp = 0, esi = 0, edi = 0, eflags = 0x202;
};
constexpr uint32_t reg_offset(int number) { return 4 * static_cast<uint32_t>(number); }
constexpr uint32_t kEflagsOffset = 32;

// What the fake port devices saw and answer.
struct PortLog {
    struct Write {
        uint16_t port;
        uint8_t size;
        uint32_t value;
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> writes;
    uint32_t next_read = 1;  // port 0x300 answers 1, 2, 3, ...
};

uint32_t fake_read(runtime::Machine&, uint16_t port, uint8_t size, void* user) {
    auto& log = *static_cast<PortLog*>(user);
    switch (port) {
    case 0x60: return 0xAB;
    case 0x3DA: return 0xBEEF;
    case 0x1F0: return 0xCAFEBABE;
    case 0x300: return log.next_read++ * (size == 1 ? 1u : size == 2 ? 0x101u : 0x01010101u);
    default: return 0;
    }
}

void fake_write(runtime::Machine&, uint16_t port, uint8_t size, uint32_t value, void* user) {
    static_cast<PortLog*>(user)->writes.push_back({port, size, value});
}

// The data the snippets use: registers in and out, the host stack pointer, a buffer.
struct Data {
    GuestRegs in;
    GuestRegs out;
    uint32_t saved_esp;
    uint8_t pad[12];
    uint8_t buffer[256];
};

class TrapSnippets : public ::testing::Test {
protected:
    void SetUp() override {
        auto data = platform::allocate({.size = 0x10000, .protection = platform::Protection::read_write});
        ASSERT_TRUE(data.has_value()) << data.error();
        data_base = *data;
        // The first 256 bytes of the arena are the scratch area of low-memory accesses.
        (void)code.put_raw(std::vector<uint8_t>(256, 0xCC));
        machine.arena.base = code.base();
        machine.arena.size = 0x10000;
        machine.descriptors = dpmi::initial_descriptors();
        ports::reset();
        for (uint16_t port : {0x20, 0x60, 0x3C8, 0x3DA, 0x1F0, 0x300, 0x301})
            ports::set_device(port, {&fake_read, &fake_write, &port_log});
        runtime::publish_machine(&machine);
        auto installed = install();
        ASSERT_TRUE(installed.has_value()) << installed.error();
    }
    void TearDown() override {
        platform::remove_fault_handler();
        platform::set_crash_hook(nullptr);
        runtime::publish_machine(nullptr);
        ports::reset();
        (void)dpmi::initial_descriptors();
        (void)platform::release(data_base);
    }

    Data& data() { return *mem::guest_ptr<Data>(data_base); }
    uint32_t data_address(size_t offset) const { return data_base + static_cast<uint32_t>(offset); }
    uint32_t buffer() const { return data_address(offsetof(Data, buffer)); }

    // Places the snippet in a routine that loads the registers from Data::in, runs it and
    // stores the registers to Data::out; returns the routine and sets `snippet_at`.
    uint32_t build(const std::vector<uint8_t>& snippet) {
        const uint32_t in = data_address(offsetof(Data, in));
        const uint32_t out = data_address(offsetof(Data, out));
        const uint32_t saved = data_address(offsetof(Data, saved_esp));
        std::vector<uint8_t> head = join({{0x89, 0x25}, le32(saved)});  // mov [saved], esp
        for (int n : {0, 1, 2, 3, 5, 6, 7}) {                           // mov reg, [in + n*4]
            head.insert(head.end(), {0x8B, static_cast<uint8_t>(0x05 | n << 3)});
            auto a = le32(in + reg_offset(n));
            head.insert(head.end(), a.begin(), a.end());
        }
        head = join({head, {0xFF, 0x35}, le32(in + kEflagsOffset), {0x9D}});  // push [flags]; popfd
        std::vector<uint8_t> tail;
        for (int n : {0, 1, 2, 3, 5, 6, 7}) {  // mov [out + n*4], reg
            tail.insert(tail.end(), {0x89, static_cast<uint8_t>(0x05 | n << 3)});
            auto a = le32(out + reg_offset(n));
            tail.insert(tail.end(), a.begin(), a.end());
        }
        tail = join({tail, {0x9C, 0x8F, 0x05}, le32(out + kEflagsOffset),  // pushfd; pop [flags]
                     {0x89, 0x25}, le32(out + reg_offset(4)),               // mov [out.esp], esp
                     {0x8B, 0x25}, le32(saved),                             // mov esp, [saved]
                     {0xFC}});                                              // cld
        const uint32_t routine = code.put_routine(join({head, snippet, tail}));
        snippet_at = routine + CodeBlock::body_offset + static_cast<uint32_t>(head.size());
        return routine;
    }

    void run(const std::vector<uint8_t>& snippet, const std::function<void(uint32_t)>& prepare = {}) {
        const uint32_t routine = build(snippet);
        if (prepare) prepare(snippet_at);
        CodeBlock::call(routine);
    }

    CodeBlock code;
    uint32_t data_base = 0;
    uint32_t snippet_at = 0;
    runtime::Machine machine;
    PortLog port_log;
};

TEST_F(TrapSnippets, PrivilegedInstructions) {
    // CLI clears the virtual interrupt flag; the instruction after it runs (mov eax, 7).
    run({0xFA, 0xB8, 0x07, 0x00, 0x00, 0x00});
    EXPECT_EQ(machine.interrupt_flag->load(), 0);
    EXPECT_EQ(data().out.eax, 7u);
    run({0xFB, 0xB8, 0x08, 0x00, 0x00, 0x00});  // STI
    EXPECT_EQ(machine.interrupt_flag->load(), 1);
    EXPECT_EQ(data().out.eax, 8u);
    data().in.ebx = 0x12345678;
    run({0xF4});  // HLT: yields, changes nothing
    EXPECT_EQ(data().out.ebx, 0x12345678u);
    EXPECT_EQ(machine.trap_counters.traps, 3u);
    EXPECT_EQ(machine.trap_counters.site_hits.size(), 3u);
    EXPECT_EQ(machine.trap_counters.site_hits[snippet_at], 1u);
}

struct PortCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t eax, edx;
    uint32_t eax_after;
    std::vector<PortLog::Write> writes;
    uint64_t reads, unhandled_reads;
};

TEST_F(TrapSnippets, PortReadsAndWrites) {
    const PortCase cases[] = {
        {"in al,0x60 (only AL)", {0xE4, 0x60}, 0x11223344, 0, 0x112233AB, {}, 1, 0},
        {"in ax,dx (low 16 bits)", {0x66, 0xED}, 0x11223344, 0x3DA, 0x1122BEEF, {}, 1, 0},
        {"in eax,dx", {0xED}, 0x11223344, 0x1F0, 0xCAFEBABE, {}, 1, 0},
        {"in al,0x99 (no device)", {0xE4, 0x99}, 0x11223344, 0, 0x112233FF, {}, 1, 1},
        {"in ax,dx (no device)", {0x66, 0xED}, 0x11223344, 0x1234, 0x1122FFFF, {}, 1, 1},
        {"out 0x20,al", {0xE6, 0x20}, 0xFFFFFF20, 0, 0xFFFFFF20, {{0x20, 1, 0x20}}, 0, 0},
        {"out dx,al", {0xEE}, 0x12345678, 0x3C8, 0x12345678, {{0x3C8, 1, 0x78}}, 0, 0},
        {"out dx,ax", {0x66, 0xEF}, 0xFFFF1234, 0x3C8, 0xFFFF1234, {{0x3C8, 2, 0x1234}}, 0, 0},
        {"out dx,eax", {0xEF}, 0x89ABCDEF, 0x301, 0x89ABCDEF, {{0x301, 4, 0x89ABCDEF}}, 0, 0},
    };
    for (const auto& c : cases) {
        port_log.writes.clear();
        machine.trap_counters = {};
        const auto before = ports::unhandled_counts();
        data().in = {};
        data().in.eax = c.eax;
        data().in.edx = c.edx;
        run(c.code);
        EXPECT_EQ(data().out.eax, c.eax_after) << c.what;
        EXPECT_EQ(port_log.writes, c.writes) << c.what;
        EXPECT_EQ(machine.trap_counters.port_reads, c.reads) << c.what;
        EXPECT_EQ(machine.trap_counters.port_writes, c.writes.size()) << c.what;
        EXPECT_EQ(ports::unhandled_counts().reads - before.reads, c.unhandled_reads) << c.what;
        EXPECT_EQ(machine.trap_counters.traps, 1u) << c.what;
    }
}

struct StringIoCase {
    const char* what;
    std::vector<uint8_t> code;
    bool direction;          // DF set
    uint32_t ecx;
    uint32_t offset;         // EDI / ESI start, from the buffer
    uint32_t ecx_after;
    int32_t moved;           // change of EDI / ESI
    uint64_t elements;
    std::vector<std::pair<uint32_t, uint8_t>> bytes;  // buffer offset -> byte (INS)
};

TEST_F(TrapSnippets, InsWithRepInBothDirections) {
    const StringIoCase cases[] = {
        {"rep insb", {0xF3, 0x6C}, false, 4, 8, 0, 4, 4, {{8, 1}, {9, 2}, {10, 3}, {11, 4}, {12, 0}}},
        {"rep insb, DF set", {0xF3, 0x6C}, true, 3, 8, 0, -3, 3, {{8, 1}, {7, 2}, {6, 3}, {9, 0}, {5, 0}}},
        {"rep insw, DF set", {0xF3, 0x66, 0x6D}, true, 2, 8, 0, -4, 2, {{8, 1}, {9, 1}, {6, 2}, {7, 2}}},
        {"rep insd", {0xF3, 0x6D}, false, 2, 8, 0, 8, 2, {{8, 1}, {11, 1}, {12, 2}, {15, 2}}},
        {"rep insb, ECX 0", {0xF3, 0x6C}, false, 0, 8, 0, 0, 0, {{8, 0}}},
        {"insb without REP keeps ECX", {0x6C}, false, 5, 8, 5, 1, 1, {{8, 1}, {9, 0}}},
    };
    for (const auto& c : cases) {
        std::memset(data().buffer, 0, sizeof data().buffer);
        port_log.next_read = 1;
        machine.trap_counters = {};
        data().in = {};
        data().in.edx = 0x300;
        data().in.ecx = c.ecx;
        data().in.edi = buffer() + c.offset;
        if (c.direction) data().in.eflags |= platform::eflags_direction;
        run(c.code);
        EXPECT_EQ(data().out.ecx, c.ecx_after) << c.what;
        EXPECT_EQ(data().out.edi, buffer() + c.offset + static_cast<uint32_t>(c.moved)) << c.what;
        EXPECT_EQ(machine.trap_counters.port_reads, c.elements) << c.what;
        for (const auto& [at, value] : c.bytes) EXPECT_EQ(data().buffer[at], value) << c.what << " at " << at;
    }
}

TEST_F(TrapSnippets, OutsWithRepInBothDirections) {
    const StringIoCase cases[] = {
        {"rep outsb", {0xF3, 0x6E}, false, 3, 8, 0, 3, 3, {}},
        {"rep outsb, DF set", {0xF3, 0x6E}, true, 3, 8, 0, -3, 3, {}},
        {"rep outsd", {0xF3, 0x6F}, false, 2, 8, 0, 8, 2, {}},
        {"rep outsw, ECX 0", {0xF3, 0x66, 0x6F}, false, 0, 8, 0, 0, 0, {}},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 32; ++i) data().buffer[i] = static_cast<uint8_t>(0x40 + i);
        port_log.writes.clear();
        machine.trap_counters = {};
        data().in = {};
        data().in.edx = 0x301;
        data().in.ecx = c.ecx;
        data().in.esi = buffer() + c.offset;
        if (c.direction) data().in.eflags |= platform::eflags_direction;
        run(c.code);
        EXPECT_EQ(data().out.ecx, c.ecx_after) << c.what;
        EXPECT_EQ(data().out.esi, buffer() + c.offset + static_cast<uint32_t>(c.moved)) << c.what;
        EXPECT_EQ(machine.trap_counters.port_writes, c.elements) << c.what;
        ASSERT_EQ(port_log.writes.size(), c.elements) << c.what;
        const unsigned size = c.code.back() == 0x6E ? 1 : (c.code.size() == 3 ? 2 : 4);
        for (size_t i = 0; i < port_log.writes.size(); ++i) {
            const int32_t step = c.direction ? -static_cast<int32_t>(size) : static_cast<int32_t>(size);
            uint32_t expected = 0;
            std::memcpy(&expected, data().buffer + c.offset + static_cast<int32_t>(i) * step, size);
            EXPECT_EQ(port_log.writes[i], (PortLog::Write{0x301, static_cast<uint8_t>(size), expected}))
                << c.what << " element " << i;
        }
    }
}

TEST_F(TrapSnippets, SoftwareInterrupts) {
    // INT 21h AH=71h is not served: CF := 1, AX := 1; the next instruction runs.
    data().in.eax = 0xABCD7100;
    run({0xCD, 0x21, 0xBB, 0x05, 0x00, 0x00, 0x00});  // int 21h; mov ebx, 5
    EXPECT_EQ(data().out.eax, 0xABCD0001u);
    EXPECT_EQ(data().out.eflags & platform::eflags_carry, platform::eflags_carry);
    EXPECT_EQ(data().out.ebx, 5u);
    EXPECT_EQ(machine.interrupt_counters.by_vector[0x21], 1u);
    EXPECT_EQ(machine.interrupt_counters.int21_by_ah[0x71], 1u);

    // INT 21h AH=4Ch moves EIP to the exit target, and the handler does not override it: the
    // mov eax, 0x99 after the INT is skipped.
    data().in.eax = 0x4C05;
    run({0xCD, 0x21, 0xB8, 0x99, 0x00, 0x00, 0x00, 0x90},
        [&](uint32_t at) { machine.exit_target = at + 7; });
    EXPECT_EQ(data().out.eax, 5u);
    EXPECT_EQ(machine.interrupt_counters.int21_by_ah[0x4C], 1u);

    // INT 10h AH=0Fh: video mode 3, 80 columns, page 0.
    data().in.eax = 0x0F00;
    data().in.ebx = 0x1234;
    run({0xCD, 0x10});
    EXPECT_EQ(data().out.eax, 0x5003u);
    EXPECT_EQ(data().out.ebx, 0x0034u);

    // INT 33h AX=0: no mouse; the upper halves stay.
    data().in.eax = 0xAAAA0000;
    data().in.ebx = 0xBBBB1234;
    run({0xCD, 0x33});
    EXPECT_EQ(data().out.eax, 0xAAAA0000u);
    EXPECT_EQ(data().out.ebx, 0xBBBB0000u);

    // INT 31h reaches DPMI: the vendor API is refused with CF := 1, AX := 8001h.
    data().in.eax = 0x0A00;
    data().in.eflags = 0x202;
    run({0xCD, 0x31});
    EXPECT_EQ(data().out.eax, 0x8001u);
    EXPECT_EQ(data().out.eflags & platform::eflags_carry, platform::eflags_carry);
    EXPECT_EQ(machine.interrupt_counters.int31_by_ah[0x0A], 1u);
    EXPECT_EQ(machine.interrupt_counters.by_vector[0x10], 1u);
    EXPECT_EQ(machine.interrupt_counters.by_vector[0x33], 1u);
    EXPECT_EQ(machine.interrupt_counters.by_vector[0x31], 1u);
}

// Plants a segment site over the instruction at `offset` of the snippet.
void plant_segment_site(runtime::Machine& machine, uint32_t site) {
    std::array<uint8_t, 16> saved{};
    std::memcpy(saved.data(), mem::guest_ptr<const uint8_t>(site), saved.size());
    machine.segment_sites[site] = saved;
    *mem::guest_ptr<uint8_t>(site) = 0xCC;
}

TEST_F(TrapSnippets, SegmentSites) {
    // push fs; pop eax: the virtual FS selector, not the host's.
    run({0x0F, 0xA0, 0x58}, [&](uint32_t at) { plant_segment_site(machine, at); });
    EXPECT_EQ(data().out.eax, 0x53u);
    EXPECT_EQ(machine.trap_counters.segment_site_executions, 1u);

    // mov ax, ds: the virtual DS selector into the low half.
    runtime::virtual_segments.selector[runtime::kDs] = 0x1007;
    data().in.eax = 0xFFFFFFFF;
    run({0x66, 0x8C, 0xD8}, [&](uint32_t at) { plant_segment_site(machine, at); });
    EXPECT_EQ(data().out.eax, 0xFFFF1007u);

    // mov es, ax with a selector of the game's table: virtual selector and base change.
    machine.descriptors[0x100F] = dpmi::Descriptor{0x120000, 0xFFFF, 0xF3};
    data().in.eax = 0x100F;
    run({0x8E, 0xC0, 0x8C, 0xC3}, [&](uint32_t at) { plant_segment_site(machine, at); });
    EXPECT_EQ(runtime::virtual_segments.selector[runtime::kEs], 0x100Fu);
    EXPECT_EQ(runtime::virtual_segments.base[runtime::kEs], 0x120000u);
    // The real ES holds the host's flat data selector: the native mov bx, es reads it.
    EXPECT_EQ(data().out.ebx & 0xFFFF, segments::host_flat_data());
    EXPECT_EQ(machine.trap_counters.segment_site_executions, 3u);

    // Any other instruction at a segment site is carried out once from the scratch area with
    // its address resolved: mov eax, fs:[0x10] with the virtual FS base on the buffer.
    runtime::virtual_segments.base[runtime::kFs] = buffer();
    const uint32_t value = 0xDEADBEEF;
    std::memcpy(data().buffer + 0x10, &value, 4);
    run({0x64, 0xA1, 0x10, 0x00, 0x00, 0x00, 0x41}, [&](uint32_t at) { plant_segment_site(machine, at); });
    EXPECT_EQ(data().out.eax, 0xDEADBEEFu);
    EXPECT_EQ(data().out.ecx, 1u);  // the inc ecx after it ran once
    EXPECT_EQ(machine.trap_counters.segment_site_executions, 4u);
    EXPECT_EQ(machine.trap_counters.low_memory_accesses, 1u);
}

TEST_F(TrapSnippets, HostHazardSites) {
    // An INT at a segment site (as the installer plants over INT 29h-2Eh) reaches the
    // interrupt dispatcher, and the game goes on after it: INT 21h AH=71h is refused.
    data().in.eax = 0xABCD7100;
    run({0xCD, 0x21, 0xBB, 0x05, 0x00, 0x00, 0x00}, [&](uint32_t at) { plant_segment_site(machine, at); });
    EXPECT_EQ(data().out.eax, 0xABCD0001u);
    EXPECT_EQ(data().out.ebx, 5u);
    EXPECT_EQ(machine.interrupt_counters.by_vector[0x21], 1u);
    EXPECT_EQ(machine.trap_counters.segment_site_executions, 1u);

    // LFS at a site (as the installer plants over the game's FS loads): the offset into the
    // register and the virtual FS from the game's table; the real FS is the host's.
    machine.descriptors[0x1017] = dpmi::Descriptor{0x130000, 0xFFFF, 0xF3};
    const uint32_t far_pointer[2] = {0x12345678, 0x1017};
    std::memcpy(data().buffer + 0x40, far_pointer, 8);
    data().in.ebx = buffer() + 0x40;
    run({0x0F, 0xB4, 0x03, 0x8C, 0xE1}, [&](uint32_t at) { plant_segment_site(machine, at); });  // lfs eax,[ebx]; mov cx,fs
    EXPECT_EQ(data().out.eax, 0x12345678u);
    EXPECT_EQ(runtime::virtual_segments.selector[runtime::kFs], 0x1017u);
    EXPECT_EQ(runtime::virtual_segments.base[runtime::kFs], 0x130000u);
    EXPECT_EQ(data().out.ecx & 0xFFFF, platform::host_segments().fs);
    EXPECT_EQ(machine.trap_counters.segment_site_executions, 2u);

    // An FS or GS access that faulted without an address (on Windows, beyond the thread
    // block's limit) is carried out with the game's virtual base, not reported as an
    // unhandled privileged instruction.
    runtime::virtual_segments.base[runtime::kFs] = buffer();
    runtime::virtual_segments.base[runtime::kGs] = buffer() + 0x20;
    const uint32_t value = 0xFEEDC0DE;
    std::memcpy(data().buffer + 0x30, &value, 4);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"mov eax,fs:[0x30]", {0x64, 0xA1, 0x30, 0x00, 0x00, 0x00}},
        {"mov eax,gs:[ebx+0x8] with ebx 8", {0x65, 0x8B, 0x43, 0x08}},
    };
    for (const auto& c : cases) {
        const uint32_t at = code.put_raw(c.bytes);
        auto insn = x86::decode(c.bytes, at);
        ASSERT_TRUE(insn.has_value()) << c.what;
        Registers r;
        r.eip = at;
        r.ebx = 8;
        const uint64_t before = machine.trap_counters.low_memory_accesses;
        EXPECT_EQ(emulate(machine, r, *insn, std::nullopt, false), platform::FaultAction::resume) << c.what;
        EXPECT_EQ(r.eip, machine.arena.base) << c.what << ": runs once from the scratch area";
        EXPECT_EQ(machine.trap_counters.low_memory_accesses, before + 1) << c.what;
        // The scratch code reads the resolved address: mov eax, [buffer + 0x30].
        auto scratch = x86::decode(std::span(mem::guest_ptr<const uint8_t>(machine.arena.base), 15), machine.arena.base);
        ASSERT_TRUE(scratch.has_value()) << c.what;
        EXPECT_EQ(scratch->segment_prefix, Register::None) << c.what;
        EXPECT_EQ(static_cast<uint32_t>(scratch->operands[1].mem.displacement), buffer() + 0x30) << c.what;
    }
}

TEST_F(TrapSnippets, NothingIsHandledWithoutAMachine) {
    runtime::publish_machine(nullptr);
    platform::Fault fault;
    fault.kind = platform::FaultKind::privileged_instruction;
    Registers r;
    r.eip = code.base() + 0x100;
    EXPECT_EQ(exception_handler(fault, r, nullptr), platform::FaultAction::pass_on);
    runtime::publish_machine(&machine);
    // Outside the game's code: passed on, not counted.
    r.eip = 0x1000;
    EXPECT_EQ(exception_handler(fault, r, nullptr), platform::FaultAction::pass_on);
    EXPECT_EQ(machine.trap_counters.traps, 0u);
}

TEST_F(TrapSnippets, FaultingSegmentLoads) {
    machine.descriptors[0x100F] = dpmi::Descriptor{0x5000, 0xFFFF, 0xF3};
    // mov ds, ax with the game's selector faults and is carried out virtually; the stores of
    // the routine after it work, so the real DS is flat again.
    data().in.eax = 0x100F;
    run({0x8E, 0xD8, 0xB9, 0x03, 0x00, 0x00, 0x00});
    EXPECT_EQ(runtime::virtual_segments.selector[runtime::kDs], 0x100Fu);
    EXPECT_EQ(runtime::virtual_segments.base[runtime::kDs], 0x5000u);
    EXPECT_EQ(data().out.ecx, 3u);

    // les eax, [buffer]: offset into EAX, selector from address + 4 (the address in DS,
    // whose virtual base is 0 again).
    runtime::virtual_segments.base[runtime::kDs] = 0;
    const uint32_t far_pointer[2] = {0x12345678, 0x100F};
    std::memcpy(data().buffer, far_pointer, 8);
    run(join({{0xC4, 0x05}, le32(buffer())}));
    EXPECT_EQ(data().out.eax, 0x12345678u);
    EXPECT_EQ(runtime::virtual_segments.selector[runtime::kEs], 0x100Fu);

    // push 0x100F; pop ds: ESP back where it was.
    run({0x68, 0x0F, 0x10, 0x00, 0x00, 0x1F, 0x89, 0xE0});  // push; pop ds; mov eax, esp
    EXPECT_EQ(data().out.eax, data().out.esp);
    EXPECT_EQ(machine.trap_counters.traps, 3u);
}

TEST_F(TrapSnippets, LowMemoryThroughConventionalMemory) {
    // The BIOS data area mapped at linear 0: a read and a write of 0x46C go to its host copy.
    auto bios = dosmem::map_virtual(machine.conv, 0, 0x60);
    ASSERT_TRUE(bios.has_value());
    const uint32_t ticks = 0x00012345;
    std::memcpy(mem::guest_ptr<uint8_t>(*bios + 0x46C), &ticks, 4);
    run({0xA1, 0x6C, 0x04, 0x00, 0x00});  // mov eax, [0x46c]
    EXPECT_EQ(data().out.eax, ticks);
    data().in.ebx = 0xCAFE;
    run({0x89, 0x1D, 0x10, 0x04, 0x00, 0x00});  // mov [0x410], ebx
    uint32_t stored = 0;
    std::memcpy(&stored, mem::guest_ptr<uint8_t>(*bios + 0x410), 4);
    EXPECT_EQ(stored, 0xCAFEu);
    // rep movsb from DS:0x46C into the buffer: ESI adjusted around it and restored.
    data().in.esi = 0x46C;
    data().in.edi = buffer();
    data().in.ecx = 4;
    run({0xF3, 0xA4});
    EXPECT_EQ(std::memcmp(data().buffer, &ticks, 4), 0);
    EXPECT_EQ(data().out.esi, 0x470u);
    EXPECT_EQ(data().out.edi, buffer() + 4);
    EXPECT_EQ(data().out.ecx, 0u);
    EXPECT_EQ(machine.trap_counters.low_memory_accesses, 3u);
}

// ---- Fatal cases: the report and exit code 3 ----

using TrapSnippetsDeathTest = TrapSnippets;

TEST_F(TrapSnippetsDeathTest, GuestStackOverflowReachesTheReport) {
    // The game's stack with its guard page and slack below; a push at its lowest address
    // touches the guard page.
    auto block = platform::allocate({.size = platform::kStackGuardArea + 0x10000});
    ASSERT_TRUE(block.has_value()) << block.error();
    const platform::GuardedStack stack = platform::guarded_stack_layout(*block, 0x10000);
    ASSERT_TRUE(platform::set_guard_pages(stack.guard, platform::page_size()).has_value());
    machine.stack = runtime::GuestStack{stack.low, stack.high};
    EXPECT_TRUE(machine.in_stack_guard(stack.low - 4));
    EXPECT_TRUE(machine.in_stack_guard(*block));
    EXPECT_FALSE(machine.in_stack_guard(stack.low));
    EXPECT_FALSE(machine.in_stack_guard(*block - 1));
    const std::vector<uint8_t> snippet = join({{0xBC}, le32(stack.low), {0x50}});  // mov esp, low; push eax
    EXPECT_EXIT(run(snippet), ::testing::ExitedWithCode(3),
                fmt::format("FATAL: guest stack overflow \\(access at {:#010x}, esp {:#010x}\\)", stack.low - 4,
                            stack.low));
}

TEST_F(TrapSnippetsDeathTest, SystemInterruptSiteReachesTheDispatcher) {
    // INT 2Eh (the Windows system-call gate) at its site: the dispatcher's own answer.
    EXPECT_EXIT(run({0xCD, 0x2E}, [&](uint32_t at) { plant_segment_site(machine, at); }),
                ::testing::ExitedWithCode(3), "FATAL: unhandled software interrupt 2eh");
}

TEST_F(TrapSnippetsDeathTest, ExecuteFaultKeepsItsKind) {
    platform::Fault fault;
    fault.kind = platform::FaultKind::access_violation;
    fault.code = 0xC0000005;
    fault.has_address = true;
    fault.address = code.base() + 0x100;
    fault.execute = true;
    Registers r;
    r.eip = fault.address;
    EXPECT_EXIT((void)exception_handler(fault, r, nullptr), ::testing::ExitedWithCode(3),
                "FATAL: access violation at 0x[0-9a-f]{8} \\(execute\\)");
}

TEST_F(TrapSnippetsDeathTest, PoisonedByte) {
    EXPECT_EXIT(run({0x90, 0xCC, 0x90}), ::testing::ExitedWithCode(3),
                "FATAL: guest reached a poisoned \\(hooked\\) byte or int3");
}

// Bad guest pointers: every access the trap handler makes for the game ends in the fatal
// report, never in a fault of the handler itself. Address 0x20000 is unmapped; `read_only` is
// a page the game may read but not write; `edge` is the last committed page before pages that
// are only reserved.
TEST_F(TrapSnippetsDeathTest, BadGuestPointers) {
    ASSERT_FALSE(platform::range_is_accessible(0x20000, 4));
    auto read_only = platform::allocate({.size = 0x1000, .protection = platform::Protection::read_only});
    ASSERT_TRUE(read_only.has_value()) << read_only.error();
    auto edge = platform::allocate({.size = 0x10000, .protection = platform::Protection::read_write, .commit = false});
    ASSERT_TRUE(edge.has_value()) << edge.error();
    ASSERT_TRUE(platform::commit(*edge, 0x1000, platform::Protection::read_write).has_value());
    const uint32_t edge_end = *edge + 0x1000;
    const std::vector<uint8_t> mov_esp_0x20000 = {0xBC, 0x00, 0x00, 0x02, 0x00};
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        int site;  // offset of a planted segment site, or -1
        std::function<void(GuestRegs&)> prepare;
        std::string message;
    } cases[] = {
        {"mov eax,[0x20000]", {0xA1, 0x00, 0x00, 0x02, 0x00}, -1, {}, "access violation at 0x00020000 \\(read\\)"},
        {"mov dword [0x20000],1", {0xC7, 0x05, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00}, -1, {},
         "access violation at 0x00020000 \\(write\\)"},
        {"insb at an unmapped EDI", {0x6C}, -1, [](GuestRegs& g) { g.edi = 0x20000; },
         "access violation at 0x00020000 \\(write of 0x1 bytes\\)"},
        {"rep insb into a read-only page", {0xF3, 0x6C}, -1,
         [&](GuestRegs& g) {
             g.edi = *read_only;
             g.ecx = 4;
         },
         fmt::format("access violation at {:#010x} \\(write of 0x4 bytes\\)", *read_only)},
        {"rep insd whose count runs past the committed page", {0xF3, 0x6D}, -1,
         [&](GuestRegs& g) {
             g.edi = edge_end - 8;
             g.ecx = 3;
         },
         fmt::format("access violation at {:#010x} \\(write of 0xc bytes\\)", edge_end - 8)},
        {"rep insb, DF set, below address 0", {0xF3, 0x6C}, -1,
         [&](GuestRegs& g) {
             g.edi = 2;
             g.ecx = 8;
             g.eflags |= platform::eflags_direction;
         },
         "access violation at 0x00000002 \\(write of 0x8 bytes\\)"},
        {"rep insd with a count of 4 GiB of elements", {0xF3, 0x6D}, -1,
         [&](GuestRegs& g) {
             g.edi = buffer();
             g.ecx = 0xFFFFFFFF;
         },
         fmt::format("access violation at {:#010x} \\(write of 0x3fffffffc bytes\\)", buffer())},
        {"outsb at an unmapped ESI", {0x6E}, -1, [](GuestRegs& g) { g.esi = 0x20000; },
         "access violation at 0x00020000 \\(read of 0x1 bytes\\)"},
        {"rep outsw whose count runs past the committed page", {0xF3, 0x66, 0x6F}, -1,
         [&](GuestRegs& g) {
             g.esi = edge_end - 2;
             g.ecx = 2;
         },
         fmt::format("access violation at {:#010x} \\(read of 0x4 bytes\\)", edge_end - 2)},
        {"push fs at a segment site with an unmapped ESP", join({mov_esp_0x20000, {0x0F, 0xA0}}), 5, {},
         "access violation at 0x0001fffc \\(write\\)"},
        {"pop ds at a segment site with an unmapped ESP", join({mov_esp_0x20000, {0x1F}}), 5, {},
         "access violation at 0x00020000 \\(read\\)"},
        {"mov es,[0x20000] at a segment site", {0x8E, 0x05, 0x00, 0x00, 0x02, 0x00}, 0, {},
         "access violation at 0x00020000 \\(read\\)"},
        {"mov [0x20000],es at a segment site", {0x8C, 0x05, 0x00, 0x00, 0x02, 0x00}, 0, {},
         "access violation at 0x00020000 \\(write\\)"},
        {"mov [ebx],es at a segment site, read-only", {0x8C, 0x03}, 0, [&](GuestRegs& g) { g.ebx = *read_only; },
         fmt::format("access violation at {:#010x} \\(write\\)", *read_only)},
        // rep movsb whose source runs off the end of the BIOS data area is carried out element
        // by element; the destination is readable but not writable.
        {"rep movsb element by element into a read-only page", {0xF3, 0xA4}, -1,
         [&](GuestRegs& g) {
             g.esi = 0x5FF;
             g.edi = *read_only;
             g.ecx = 2;
         },
         fmt::format("access violation at {:#010x} \\(write\\)", *read_only)},
    };
    ASSERT_TRUE(dosmem::map_virtual(machine.conv, 0, 0x60).has_value());
    for (const auto& c : cases) {
        data().in = {};
        data().in.edx = 0x300;
        if (c.prepare) c.prepare(data().in);
        EXPECT_EXIT(run(c.code,
                        [&](uint32_t at) {
                            if (c.site >= 0) plant_segment_site(machine, at + static_cast<uint32_t>(c.site));
                        }),
                    ::testing::ExitedWithCode(3), "FATAL: " + c.message)
            << c.what;
    }
    (void)platform::release(*read_only);
    (void)platform::release(*edge);
}

TEST_F(TrapSnippetsDeathTest, LowMemoryWithoutConventionalMemory) {
    EXPECT_EXIT(run({0xA1, 0x6C, 0x04, 0x00, 0x00}), ::testing::ExitedWithCode(3),
                "FATAL: access to unmapped conventional memory 0x46c");
}

TEST_F(TrapSnippetsDeathTest, UnknownInstructions) {
    EXPECT_EXIT(run({0x0F, 0x0B}), ::testing::ExitedWithCode(3), "FATAL: unhandled privileged instruction \\(Ud2\\)");
    EXPECT_EXIT(run({0x0F, 0x01, 0xF8}), ::testing::ExitedWithCode(3),  // swapgs: no 32-bit instruction
                "FATAL: undecodable instruction");
    EXPECT_EXIT(run({0xCD, 0x99}), ::testing::ExitedWithCode(3), "FATAL: unhandled software interrupt 99h");
    data().in.ecx = 0;
    EXPECT_EXIT(run({0xF7, 0xF1}), ::testing::ExitedWithCode(3), "FATAL: guest divide error");
}

TEST_F(TrapSnippetsDeathTest, InIntoAh) {
    // IN has no encoding with AH as destination; the emulation refuses one given to it.
    const uint32_t at = code.put_raw({0xEC, 0x90});
    auto insn = x86::decode(std::vector<uint8_t>{0xEC}, at);
    ASSERT_TRUE(insn.has_value());
    insn->operands[0].reg = Register::AH;
    Registers r;
    r.eip = at;
    r.edx = 0x60;
    EXPECT_EXIT(emulate(machine, r, *insn, std::nullopt, false), ::testing::ExitedWithCode(3),
                "FATAL: unsupported destination register ah");
}

TEST_F(TrapSnippetsDeathTest, UnknownSelector) {
    data().in.eax = 0x2007;
    EXPECT_EXIT(run({0x8E, 0xD8}), ::testing::ExitedWithCode(3),
                "FATAL: load of unknown selector 0x2007 into ds \\(mov    ds,eax\\)");
}

// The controllers' motors are stopped before the fatal report's exit: the rumble output log
// has its exit line.
TEST_F(TrapSnippetsDeathTest, TheFatalExitStopsTheControllers) {
    qv::testing::TempDir dir;
    const auto out = dir / "rumble.txt";
    EXPECT_EXIT(
        {
            input::rumble::open_output_log(out);
            run({0x0F, 0x0B});
        },
        ::testing::ExitedWithCode(3), "FATAL: unhandled privileged instruction");
    const auto bytes = qv::testing::read_file(out);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find(" exit: no controller vibrated\n"), std::string::npos) << text;
}

// ---- Host faults ----

#if !defined(_WIN32)
// A fault handler installed before the trap handler, standing for host code that handles its
// own access violations: it skips the faulting 10-byte instruction.
void skip_instruction(int, siginfo_t*, void* context) {
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP] += 10;
}

// Host code: mov dword [0x100], 1 (outside the game image and the arena).
void host_write_to_0x100() {
    CodeBlock host;
    const uint32_t routine = host.put_routine({0xC7, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    CodeBlock::call(routine);
}

void host_fault_handled_by_the_host() {
    struct sigaction action {};
    action.sa_sigaction = skip_instruction;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    (void)install();  // goes in front of the handler just set
    host_write_to_0x100();
    const std::string done = "host handled it";
    (void)!::write(2, done.data(), done.size());
    ::_exit(7);
}

// The log's file is a pipe nobody reads, and a thread is stuck in a write to it holding the
// log: the crash report must still end. The pipe lies in a folder of the test's (the crash
// ends this process before it could remove anything).
void host_crash_with_a_blocked_log(const std::filesystem::path& dir) {
    const auto fifo = dir / "pipe";
    ::mkfifo(fifo.c_str(), 0600);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    log::open(fifo, log::Info);
    std::thread([] { log::write(log::Info, std::string(4 << 20, 'x')); }).detach();
    pollfd p{reader, POLLIN, 0};
    while (::poll(&p, 1, 1000) <= 0) {
    }
    host_write_to_0x100();
}

// Five host crashes reported in a row: the exit code is the number of reports in the log.
void five_crash_reports(const std::filesystem::path& path) {
    log::open(path, log::Info);
    platform::Fault fault;
    fault.code = 0xC0000005;
    Registers r;
    for (int i = 0; i < 5; ++i) crash_report(fault, r);
    log::flush();
    const auto bytes = qv::testing::read_file(path);
    const std::string text(bytes.begin(), bytes.end());
    int reports = 0;
    for (size_t at = text.find("UNHANDLED"); at != std::string::npos; at = text.find("UNHANDLED", at + 1)) ++reports;
    ::_exit(reports);
}

TEST_F(TrapSnippetsDeathTest, AtMostFourHostCrashReports) {
    qv::testing::TempDir dir;
    EXPECT_EXIT(five_crash_reports(dir / "runtime.log"), ::testing::ExitedWithCode(4), "");
}

TEST_F(TrapSnippetsDeathTest, HostFaultsHandledByTheHostAreNotReported) {
    EXPECT_EXIT(host_fault_handled_by_the_host(), ::testing::ExitedWithCode(7), "^host handled it$");
}

// After the host crash report the controllers' motors are stopped before the process ends.
TEST_F(TrapSnippetsDeathTest, AHostCrashStopsTheControllers) {
    qv::testing::TempDir dir;
    const auto out = dir / "rumble.txt";
    EXPECT_EXIT(
        {
            input::rumble::open_output_log(out);
            host_write_to_0x100();
        },
        ::testing::KilledBySignal(SIGSEGV), "UNHANDLED host exception 0xc0000005");
    const auto bytes = qv::testing::read_file(out);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find(" exit: no controller vibrated\n"), std::string::npos) << text;
}

TEST_F(TrapSnippetsDeathTest, HostCrashIsReportedAndDoesNotWaitForABlockedLog) {
    qv::testing::TempDir dir;
    EXPECT_EXIT(host_crash_with_a_blocked_log(dir.path()), ::testing::KilledBySignal(SIGSEGV),
                "UNHANDLED host exception 0xc0000005 at eip 0x[0-9a-f]+ \\(address 0x100\\); eax=");
}
#endif

TEST(TrapCrashReport, Lines) {
    platform::Fault fault;
    fault.code = 0xC0000005;
    fault.has_address = true;
    fault.address = 0x1234;
    Registers r;
    r.eip = 0x11223344;
    r.eax = 1;
    r.esp = 0;  // nothing readable: no code on the stack
    r.ebp = 0x100;  // below 0x10000: no frame chain
    const auto lines = crash_report_lines(fault, r);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "UNHANDLED host exception 0xc0000005 at eip 0x11223344 (address 0x1234); eax=00000001 ebx=00000000 "
              "ecx=00000000 edx=00000000 esi=00000000 edi=00000000 ebp=00000100 esp=00000000 eflags=00000000");
    EXPECT_EQ(lines[1], "  at 0x11223344");
    EXPECT_TRUE(lines[2].starts_with("  thread ")) << lines[2];
    EXPECT_EQ(lines[3], "  code on the stack: ");
}

TEST(TrapStepTrace, States) {
    runtime::Machine machine;
    machine.image.link_map.push_back({1, 0x10000, 0x30000000, 0x1000, 1});
    Registers r;
    r.eip = 0x30000010;
    r.eflags = 0x302;
    machine.step_trace.state = runtime::StepTrace::Off;
    EXPECT_EQ(step_trace(machine, r), platform::FaultAction::pass_on);
    machine.step_trace.state = runtime::StepTrace::Idle;
    EXPECT_EQ(step_trace(machine, r), platform::FaultAction::resume);
    EXPECT_EQ(r.eflags & platform::eflags_trap, 0u);
    machine.step_trace.state = runtime::StepTrace::Tracing;
    machine.step_trace.remaining = 2;
    EXPECT_EQ(step_trace(machine, r), platform::FaultAction::resume);
    EXPECT_NE(r.eflags & platform::eflags_trap, 0u);
    r.eip = 0x30000020;
    EXPECT_EQ(step_trace(machine, r), platform::FaultAction::resume);
    EXPECT_EQ(r.eflags & platform::eflags_trap, 0u);
    EXPECT_EQ(machine.step_trace.state, runtime::StepTrace::Idle);
    EXPECT_EQ(machine.step_trace.remaining, 0u);
    EXPECT_EQ(machine.step_trace.executed, (std::set<uint32_t>{0x10010, 0x10020}));
}

}  // namespace
}  // namespace qv::trap
