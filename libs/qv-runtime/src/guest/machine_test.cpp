/*
 * Unit tests for the guest machine. They cover interrupt-vector setup and the debug log lines it
 * writes, the initial DPMI descriptor map and the selector tables it fills, and the
 * conventional-memory allocator, both in virtual form and over a real reservation at 0xC0000. They
 * also cover the ordering of frame-start services. Tests that reserve platform memory release it
 * before they return, because those reservations belong to the whole process.
 */
#include "guest/machine.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/log.hpp"
#include "memory.hpp"
#include "testing.hpp"

namespace qv::runtime {
namespace {

// Without an InterruptContext, vector 08h lands in pm_vectors with selector 0x23. Once interrupts
// exist, vector 09h is expected to go to the keyboard handler. Both calls must leave one debug
// line each in the log.
TEST(MachineTest, SetsInterruptVectorsAndTheKeyboardHandler) {
    qv::testing::TempDir dir;
    log::open(dir / "runtime.log", log::Debug);
    Machine machine;
    machine.set_interrupt_vector(0x08, 0x1234);
    EXPECT_EQ(machine.pm_vectors[8].selector, 0x23);
    EXPECT_EQ(machine.pm_vectors[8].offset, 0x1234u);
    machine.interrupts = std::make_unique<InterruptContext>();
    machine.set_interrupt_vector(0x09, 0x5678);
    EXPECT_EQ(machine.interrupts->keyboard_handler->load(), 0x5678u);
    // Closing the log before reading it back lets the comparison see the file's complete contents.
    log::close();
    const auto text = qv::testing::read_file(dir / "runtime.log");
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "DEBUG interrupt vector 08h -> 0x00001234\nDEBUG interrupt vector 09h -> 0x00005678\n");
}

TEST(MachineTest, InitialDescriptors) {
    const auto map = dpmi::initial_descriptors();
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at(0x23), (dpmi::Descriptor{0, 0xFFFFFFFF, 0xC0FB}));
    EXPECT_EQ(map.at(0x43), (dpmi::Descriptor{0x400, 0xFF, 0x00F3}));
    // selector_base_table is indexed by selector >> 3, so selector 0x43 is slot 8 and holds base
    // 0x400. A selector absent from the map, such as 0x1007 (slot 0x200), reads 0xFFFFFFFF.
    EXPECT_EQ(selector_base_table[0], 0u);
    EXPECT_EQ(selector_base_table[0x43 >> 3], 0x400u);
    EXPECT_EQ(selector_base_table[0x1007 >> 3], 0xFFFFFFFFu);
    // Selector 0x28 must find the descriptor stored under 0x2B; the two differ only in their low
    // two bits.
    EXPECT_EQ(dpmi::find_descriptor(map, 0x28), map.at(0x2B));
    EXPECT_EQ(virtual_segments.selector[kFs], 0x53u);
}

// Paragraphs 0 to 0x5F are mapped first, so the first allocation starts at segment 0x60. Linear
// 0x605 is segment 0x60 offset 5. A zero-paragraph request still takes one paragraph, which leaves
// 0x610 unmapped. With next_virtual at 0xFFF, two paragraphs no longer fit but one does.
TEST(MachineTest, VirtualConventionalMemory) {
    dosmem::ConvMemory conv;
    auto low = dosmem::map_virtual(conv, 0, 0x60);
    ASSERT_TRUE(low.has_value());
    EXPECT_EQ(dosmem::map_virtual(conv, 0x50, 0x20), std::nullopt);  // overlaps
    auto first = dosmem::alloc_paragraphs(conv, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first, 0x60);
    EXPECT_EQ(dosmem::translate(conv, 0x410), *low + 0x410);
    EXPECT_EQ(dosmem::translate(conv, 0x605), first->second + 5);
    EXPECT_EQ(dosmem::translate(conv, 0x610), std::nullopt);
    conv.next_virtual = 0xFFF;
    EXPECT_EQ(dosmem::alloc_paragraphs(conv, 2), std::nullopt);
    EXPECT_TRUE(dosmem::alloc_paragraphs(conv, 1).has_value());
    // Every block the test made is released, so later tests can reserve the same addresses.
    for (const auto& [segment, block] : conv.segments) ASSERT_TRUE(platform::release(block.first).has_value());
}

// Reserves 0x40000 uncommitted bytes at 0xC0000, which is 0x4000 paragraphs. Allocation then
// starts at segment 0xC000, a zero-paragraph request again takes a whole paragraph, and 0x4001
// paragraphs cannot fit. Reading 0xC0010 must give 0, and translation here is the identity.
TEST(MachineTest, RealConventionalMemory) {
    platform::MemoryRequest low;
    low.address = 0xC0000;
    low.size = 0x40000;
    low.commit = false;
    ASSERT_TRUE(platform::allocate(low).has_value());
    dosmem::ConvMemory conv;
    dosmem::init_free_list(conv);
    EXPECT_EQ(dosmem::alloc_paragraphs(conv, 1), (std::pair<uint16_t, uint32_t>{0xC000, 0xC0000}));
    EXPECT_EQ(dosmem::alloc_paragraphs(conv, 0), (std::pair<uint16_t, uint32_t>{0xC001, 0xC0010}));
    EXPECT_EQ(dosmem::alloc_paragraphs(conv, 0x4001), std::nullopt);
    EXPECT_EQ(*mem::guest_ptr<uint8_t>(0xC0010), 0);
    EXPECT_EQ(dosmem::translate(conv, 0xC0100), 0xC0100u);
    ASSERT_TRUE(platform::release(0xC0000).has_value());
}

// The frame start's services run in their per-frame order (the texture dump and checks, the
// world export's step, the extraction check, the native race scene), in whatever order their
// installers added them: the native renderer's installer adds the texture checks and the race
// scene before the diagnostics add theirs.
TEST(MachineTest, FrameStartServicesRunInTheirPerFrameOrder) {
    Machine m;
    std::vector<std::string> ran;
    // Each service captures its name by value and the result vector by reference, so running it
    // appends that name.
    const auto pass = [&](std::string name) { return [&ran, name](Machine&) { ran.push_back(name); }; };
    m.add_frame_start_service(FrameStartService::texture_checks, pass("textures"));
    m.add_frame_start_service(FrameStartService::race_scene, pass("race scene"));
    m.add_frame_start_service(FrameStartService::world_dump, pass("world dump"));
    m.add_frame_start_service(FrameStartService::extract_check, pass("extraction check"));
    m.add_frame_start_service(FrameStartService::world_dump, pass("world dump 2"));
    // The expected order groups services by kind, and two services of the same kind keep the order
    // they were added in, as "world dump" before "world dump 2" shows.
    for (auto& p : m.frame_start_after) p(m);
    EXPECT_EQ(ran, (std::vector<std::string>{"textures", "world dump", "world dump 2", "extraction check", "race scene"}));
}

}  // namespace
}  // namespace qv::runtime
