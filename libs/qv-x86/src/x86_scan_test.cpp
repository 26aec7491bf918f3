#include "x86_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qv::x86 {
namespace {

// Assembled with GNU as (Intel syntax) and linked at 0x1000; objdump -d -M intel:
//   1000: 55                   push ebp
//   1001: 64 a1 10 00 00 00    mov  eax,fs:0x10               segment access
//   1007: e8 31 00 00 00       call 103d <func>
//   100c: 85 c0                test eax,eax
//   100e: 74 04                je   1014 <skip>
//   1010: cd 21                int  0x21                      DOS: no hazard
//   1012: 8e e0                mov  fs,eax                    segment load
//   1014: 68 50 10 00 00       push 0x1050 <handler>          a code pointer
//   1019: 64 8d 4b 04          lea  ecx,fs:[ebx+0x4]          touches no memory
//   101d: 83 f8 01             cmp  eax,0x1
//   1020: 77 16                ja   1038 <done>
//   1022: ff 24 85 29 10 00 00 jmp  DWORD PTR [eax*4+0x1029]
//   1029: 31 10 00 00 36 10 00 00   table: case0, case1 (a linear sweep decodes them as code)
//   1031: 65 89 0b             mov  DWORD PTR gs:[ebx],ecx    segment access
//   1034: eb 02                jmp  1038 <done>
//   1036: cd 2e                int  0x2e                      system interrupt
//   1038: 5d                   pop  ebp
//   1039: c3                   ret
//   103a: 64 8b 00             data: mov eax,fs:[eax] if it were code; never reached
//   103d: 0f a0                push fs                        segment read
//   103f: 66 8c ea             mov  dx,gs                     segment read
//   1042: 0f a1                pop  fs                        segment load
//   1044: 0f b5 03             lgs  eax,FWORD PTR [ebx]       segment load
//   1047: cd 29                int  0x29                      system interrupt
//   1049: cd 2a                int  0x2a                      system interrupt
//   104b: cd 28                int  0x28
//   104d: cd 2f                int  0x2f
//   104f: c3                   ret
//   1050: cd 2d                int  0x2d (handler)            system interrupt
//   1052: cf                   iret
const std::vector<uint8_t> kGame = {
    0x55, 0x64, 0xa1, 0x10, 0x00, 0x00, 0x00, 0xe8, 0x31, 0x00, 0x00, 0x00, 0x85, 0xc0, 0x74, 0x04, 0xcd,
    0x21, 0x8e, 0xe0, 0x68, 0x50, 0x10, 0x00, 0x00, 0x64, 0x8d, 0x4b, 0x04, 0x83, 0xf8, 0x01, 0x77, 0x16,
    0xff, 0x24, 0x85, 0x29, 0x10, 0x00, 0x00, 0x31, 0x10, 0x00, 0x00, 0x36, 0x10, 0x00, 0x00, 0x65, 0x89,
    0x0b, 0xeb, 0x02, 0xcd, 0x2e, 0x5d, 0xc3, 0x64, 0x8b, 0x00, 0x0f, 0xa0, 0x66, 0x8c, 0xea, 0x0f, 0xa1,
    0x0f, 0xb5, 0x03, 0xcd, 0x29, 0xcd, 0x2a, 0xcd, 0x28, 0xcd, 0x2f, 0xc3, 0xcd, 0x2d, 0xcf};

Instruction decoded(std::vector<uint8_t> bytes) {
    auto insn = decode(bytes, 0x1000);
    EXPECT_TRUE(insn.has_value());
    return insn.value_or(Instruction{});
}

TEST(HostHazards, EachInstructionByItsMeaning) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        HostHazard hazard;
    } cases[] = {
        {"mov eax,fs:0x10", {0x64, 0xa1, 0x10, 0x00, 0x00, 0x00}, HostHazard::SegmentAccess},
        {"mov gs:[ebx],ecx", {0x65, 0x89, 0x0b}, HostHazard::SegmentAccess},
        {"fs movsb (source through FS)", {0x64, 0xa4}, HostHazard::SegmentAccess},
        {"es: mov eax,[ebx] (the game's own segment)", {0x26, 0x8b, 0x03}, HostHazard::None},
        {"lea ecx,fs:[ebx+4]", {0x64, 0x8d, 0x4b, 0x04}, HostHazard::None},
        {"nop DWORD PTR fs:[eax]", {0x64, 0x0f, 0x1f, 0x00}, HostHazard::None},
        {"mov fs,ax", {0x8e, 0xe0}, HostHazard::SegmentLoad},
        {"mov gs,[ebx]", {0x8e, 0x2b}, HostHazard::SegmentLoad},
        {"mov ds,ax", {0x8e, 0xd8}, HostHazard::None},
        {"pop fs", {0x0f, 0xa1}, HostHazard::SegmentLoad},
        {"pop gs", {0x0f, 0xa9}, HostHazard::SegmentLoad},
        {"lfs eax,[ebx]", {0x0f, 0xb4, 0x03}, HostHazard::SegmentLoad},
        {"lgs eax,[ebx]", {0x0f, 0xb5, 0x03}, HostHazard::SegmentLoad},
        {"les eax,[ebx]", {0xc4, 0x03}, HostHazard::None},
        {"push fs", {0x0f, 0xa0}, HostHazard::SegmentRead},
        {"push es", {0x06}, HostHazard::None},
        {"mov dx,gs", {0x66, 0x8c, 0xea}, HostHazard::SegmentRead},
        {"mov [ebx],fs", {0x8c, 0x23}, HostHazard::SegmentRead},
        {"int 0x28", {0xcd, 0x28}, HostHazard::None},
        {"int 0x29 (fast fail)", {0xcd, 0x29}, HostHazard::SystemInterrupt},
        {"int 0x2a", {0xcd, 0x2a}, HostHazard::SystemInterrupt},
        {"int 0x2b", {0xcd, 0x2b}, HostHazard::SystemInterrupt},
        {"int 0x2c (assertion)", {0xcd, 0x2c}, HostHazard::SystemInterrupt},
        {"int 0x2d (debug service)", {0xcd, 0x2d}, HostHazard::SystemInterrupt},
        {"int 0x2e (system call)", {0xcd, 0x2e}, HostHazard::SystemInterrupt},
        {"int 0x2f", {0xcd, 0x2f}, HostHazard::None},
        {"int 0x21", {0xcd, 0x21}, HostHazard::None},
        {"int3", {0xcc}, HostHazard::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_hazard(decoded(c.bytes)), c.hazard)
            << c.what << ": " << host_hazard_name(host_hazard(decoded(c.bytes)));
    }
}

TEST(HostHazards, FoundAlongTheCodeOnlyNotInData) {
    const CodeRange range{0x1000, kGame};
    const uint32_t starts[] = {0x1000};
    const HazardScan scan = find_host_hazards(std::span(&range, 1), starts);
    struct Expected {
        uint32_t address;
        uint8_t length;
        HostHazard hazard;
        bool from_code_pointer;
    };
    const std::vector<Expected> expected = {
        {0x1001, 6, HostHazard::SegmentAccess, false},   {0x1012, 2, HostHazard::SegmentLoad, false},
        {0x1031, 3, HostHazard::SegmentAccess, false},   {0x1036, 2, HostHazard::SystemInterrupt, false},
        {0x103d, 2, HostHazard::SegmentRead, false},     {0x103f, 3, HostHazard::SegmentRead, false},
        {0x1042, 2, HostHazard::SegmentLoad, false},     {0x1044, 3, HostHazard::SegmentLoad, false},
        {0x1047, 2, HostHazard::SystemInterrupt, false}, {0x1049, 2, HostHazard::SystemInterrupt, false},
        {0x1050, 2, HostHazard::SystemInterrupt, true},
    };
    ASSERT_EQ(scan.sites.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(scan.sites[i].address, expected[i].address) << i;
        EXPECT_EQ(scan.sites[i].length, expected[i].length) << i;
        EXPECT_EQ(scan.sites[i].hazard, expected[i].hazard) << i;
        EXPECT_EQ(scan.sites[i].from_code_pointer, expected[i].from_code_pointer) << i;
    }
    EXPECT_EQ(scan.jump_tables, 1u);
    // Every instruction of the listing but the table and the data bytes.
    EXPECT_EQ(scan.instructions, 28u);
}

TEST(HostHazards, StartsOutsideTheCodeAndOverlapsAreDropped) {
    // 2000: b8 64 8b 00 c3   mov eax,0xc3008b64
    // 2005: 74 fa            je 2001       (into the immediate: 64 8b 00 = mov eax,fs:[eax])
    // 2007: c3               ret
    const std::vector<uint8_t> code = {0xb8, 0x64, 0x8b, 0x00, 0xc3, 0x74, 0xfa, 0xc3};
    const CodeRange range{0x2000, code};
    const uint32_t starts[] = {0x2000, 0x1FFF, 0x2008, 0x9000};
    const HazardScan scan = find_host_hazards(std::span(&range, 1), starts);
    EXPECT_TRUE(scan.sites.empty());
    EXPECT_EQ(scan.instructions, 3u);

    // An instruction cut off by the end of its range is not decoded.
    const std::vector<uint8_t> cut = {0x90, 0x64, 0xa1, 0x10};
    const CodeRange short_range{0x3000, cut};
    const uint32_t start[] = {0x3000};
    const HazardScan cut_scan = find_host_hazards(std::span(&short_range, 1), start);
    EXPECT_TRUE(cut_scan.sites.empty());
    EXPECT_EQ(cut_scan.instructions, 1u);
}

TEST(HostHazards, BranchesBetweenRanges) {
    // 4000: e8 fb 0f 00 00   call 5000      (the second code object)
    // 4005: c3               ret
    // 5000: 64 8b 00         mov eax,fs:[eax]
    // 5003: c3               ret
    const std::vector<uint8_t> first = {0xe8, 0xfb, 0x0f, 0x00, 0x00, 0xc3};
    const std::vector<uint8_t> second = {0x64, 0x8b, 0x00, 0xc3};
    const CodeRange ranges[] = {{0x4000, first}, {0x5000, second}};
    const uint32_t starts[] = {0x4000};
    const HazardScan scan = find_host_hazards(ranges, starts);
    ASSERT_EQ(scan.sites.size(), 1u);
    EXPECT_EQ(scan.sites[0].address, 0x5000u);
    EXPECT_EQ(scan.instructions, 4u);
}

}  // namespace
}  // namespace qv::x86
