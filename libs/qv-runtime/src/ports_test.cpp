/*
 * Checks the port dispatch through the free functions read, write, set_device and
 * unhandled_counts, whose table and counters outlive any one Machine, so the fixture resets them
 * before and after each test. An unhandled port answers all ones at the asked size and only counts
 * the access. A device's callbacks get the port, the size and their user pointer, and a device
 * read is cut to the asked size.
 */
#include "ports.hpp"

#include <gtest/gtest.h>

#include "machine.hpp"

namespace qv::ports {
namespace {

class Ports : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    runtime::Machine machine;
};

TEST_F(Ports, UnhandledPortsReadAllOnesAndIgnoreWrites) {
    EXPECT_EQ(read(machine, 0x378, 1), 0xFFu);
    EXPECT_EQ(read(machine, 0x378, 2), 0xFFFFu);
    EXPECT_EQ(read(machine, 0x378, 4), 0xFFFFFFFFu);
    write(machine, 0x378, 1, 0x12);
    EXPECT_EQ(unhandled_counts().reads, 3u);
    EXPECT_EQ(unhandled_counts().writes, 1u);
}

uint32_t wide_reader(runtime::Machine&, uint16_t port, uint8_t, void*) { return 0xABCD0000u | port; }
// Packs port, size and value into one 64-bit word so a single comparison checks all three.
void recording_writer(runtime::Machine&, uint16_t port, uint8_t size, uint32_t value, void* user) {
    *static_cast<uint64_t*>(user) = uint64_t{port} << 40 | uint64_t{size} << 32 | value;
}

TEST_F(Ports, DevicesAnswerMaskedToTheSize) {
    uint64_t last = 0;
    set_device(0x40, {&wide_reader, &recording_writer, &last});
    EXPECT_EQ(read(machine, 0x40, 1), 0x40u);
    EXPECT_EQ(read(machine, 0x40, 2), 0x0040u);
    EXPECT_EQ(read(machine, 0x40, 4), 0xABCD0040u);
    write(machine, 0x40, 2, 0x1234);
    EXPECT_EQ(last, uint64_t{0x40} << 40 | uint64_t{2} << 32 | 0x1234);
    EXPECT_EQ(unhandled_counts().reads, 0u);
    set_device(0x40, {});
    EXPECT_EQ(read(machine, 0x40, 1), 0xFFu);
}

}  // namespace
}  // namespace qv::ports
