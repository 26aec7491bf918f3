/*
 * Tests the menu probes against sparse guest memory that Menu fills with a small model table, one
 * model, a normal instance, an instance with only its head readable, a draw list, a stack and a
 * camera. The lines must show readable values in full and unreadable ranges as unknown, and
 * repeated callers and lists must be logged once.
 */
#include "menu_probe.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "menu_scene.hpp"

namespace qv::menus {
namespace {

constexpr uint32_t kImageLink = 0x10000;
constexpr uint32_t kImageHost = 0x30010000;
constexpr uint32_t kHeap = 0x20000000;
constexpr uint32_t kModelTable = kHeap;
constexpr uint32_t kModel = kHeap + 0x100;
constexpr uint32_t kInstA = kHeap + 0x400;
constexpr uint32_t kInstEdge = 0x21000000;  // only its first 0x60 bytes exist
constexpr uint32_t kList = kHeap + 0x2000;
constexpr uint32_t kStack = kHeap + 0x3000;
constexpr uint32_t kCamera = kHeap + 0x4000;

// Link addresses in the image map to host addresses at a fixed offset from kImageLink to
// kImageHost.
uint32_t host(uint32_t link) { return link - kImageLink + kImageHost; }

struct Menu {
    Menu() {
        mem.map_image(kImageLink, kImageHost, 0x140000);
        mem.add_region(kHeap, 0x10000);
        mem.add_region(kInstEdge, 0x60);
        mem.put_link_u32(kLinkModelTable, kModelTable);
        mem.put(kModelTable, kModel);
        mem.put(kModelTable + 4, 0xFFFFFFFFu);
        mem.put(kModel + 0x14, 2u);
        mem.put(kModel + 0x18, 0x10u);  // part 0, level 0; part 1 has no levels
        // Byte 0x7f lies outside 32..126 and prints as '?', giving "body?x".
        const char name[] = "body\x7fx";
        mem.write(kModel + 0x10 + 0x68, std::as_bytes(std::span(name, sizeof name)));
        // Words: model number 0, flags 5, position 10, 20, 30, angles 1, 2, 3, and 0xAB at byte
        // 0x20.
        const int32_t a[9] = {0, 5, 10, 20, 30, 1, 2, 3, 0xAB};
        mem.write(kInstA, std::as_bytes(std::span(a)));
        // Two parts of 8 words each at byte 72; the probe prints the first six of each.
        const int32_t b[16] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
        mem.write(kInstA + 72, std::as_bytes(std::span(b)));
        mem.put(kInstEdge, 0u);
        // A readable instance, an unreadable address, a flagged entry with no line, the edge
        // instance, then the zero that ends the list: 4 entries.
        const uint32_t list[5] = {kInstA, 0x0FFF0000u, 0x40000001u, kInstEdge, 0};
        mem.write(kList, std::as_bytes(std::span(list)));
        // The first and third words are in the image; 0x12345678 is not and drops out of the
        // chain.
        const uint32_t stack[4] = {host(0x34A92), 0x12345678u, host(0x78D10), 7};
        mem.write(kStack, std::as_bytes(std::span(stack)));
        mem.put_link_u32(kLinkMenuCamera, kCamera);
        const int32_t cam[6] = {1, 2, 3, -100, 200, -300};
        mem.write(kCamera, std::as_bytes(std::span(cam)));
        mem.put_link_u32(kLinkFar, 28320u);
        // Record 2's end field is -1, so the scene table counts 2 entries.
        mem.put(host(0x12F860) + 28 * 2 + 24, int32_t{-1});  // two object types
    }
    guestview::SparseMemory mem;
};

TEST(MenuProbe, GuestNames) {
    Menu m;
    EXPECT_EQ(read_guest_name(m.mem, kModel + 0x78), "body?x");
    EXPECT_EQ(read_guest_name(m.mem, 0x0FFF0000u), "?");
    // 0x58 + 12 = 0x64 runs past the 0x60-byte region.
    EXPECT_EQ(read_guest_name(m.mem, kInstEdge + 0x58), "?");  // 12 bytes run past the region
}

TEST(MenuProbe, CallsAreLoggedOncePerCaller) {
    Menu m;
    ProbeMemory memory;
    sink::MemorySink log;
    probe_calls(memory, m.mem, {.eax = 0x1234, .esp = kStack}, 0, 9, log);
    // The same caller a second time writes no line.
    probe_calls(memory, m.mem, {.eax = 0x1234, .esp = kStack}, 0, 9, log);
    const auto lines = log.starting_with("menu probe calls");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "menu probe calls frame 9: 78d10 from 0x34a92 eax 0x1234 (chain 34a92 78d10)");
    // Site 1 has its own remembered caller, so it logs.
    probe_calls(memory, m.mem, {.eax = 0x1234, .esp = kStack}, 1, 9, log);
    EXPECT_EQ(log.starting_with("menu probe calls").size(), 2u);
}

TEST(MenuProbe, FrameLinesReadOnlyWhatIsWhollyReadable) {
    Menu m;
    ProbeMemory memory;
    sink::MemorySink log;
    probe_frame(memory, m.mem, {.eax = kList, .esp = kStack}, 100, 80, log);
    std::vector<std::string> lines;
    for (const auto& [level, text] : log.lines) lines.push_back(text);
    // One frame line, two instance lines, one unreadable entry and one summary line; the flagged
    // entry writes nothing.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0],
              "menu probe frame 100: draw from 0x34a92 list 0x20002000 (4 entries); camera 0x20004000 angles (1, 2, "
              "3) pos (-100, 200, -300); cy 0 w 0 h 0 ext 80 far 28320; models 0x20000000");
    EXPECT_EQ(lines[1],
              "menu probe   inst 0x20000400: model 0 (0x20000100, 2 parts [\"body?x\", \"-\"]) flags 0x5 pos (10, 20, "
              "30) angles (1, 2, 3) +20h 0xab B [1 2 3 | 4 5 6] [7 8 9 | 10 11 12]");
    EXPECT_EQ(lines[2], "menu probe   entry 0xfff0000 unreadable");
    EXPECT_EQ(lines[3],
              "menu probe   inst 0x21000000: model 0 (0x20000100, 2 parts [\"body?x\", \"-\"]) flags 0x0 pos (0, 0, 0) "
              "angles (0, 0, 0) +20h 0x0 B [?] [?]");
    EXPECT_EQ(lines[4],
              "menu probe   scene table 2 entries; libraries [], 0 texture records; rows 0x0, sky on 0; model table "
              "0x20000000: 1 models: body?x");

    // The same list is logged again only after 50 game frames.
    probe_frame(memory, m.mem, {.eax = kList, .esp = kStack}, 149, 80, log);
    EXPECT_EQ(log.lines.size(), 5u);
    probe_frame(memory, m.mem, {.eax = kList, .esp = kStack}, 150, 80, log);
    EXPECT_EQ(log.lines.size(), 10u);

    // A camera record that is not wholly readable is written as unknown.
    m.mem.put_link_u32(kLinkMenuCamera, kInstEdge + 0x50);
    sink::MemorySink other;
    ProbeMemory fresh;
    probe_frame(fresh, m.mem, {.eax = kList, .esp = kStack}, 1, 0, other);
    EXPECT_NE(other.lines[0].second.find("camera 0x21000050 angles (?, ?, ?) pos (?, ?, ?)"), std::string::npos);
}

TEST(MenuProbe, MenuIdentityFollowsTheModelTable) {
    Menu m;
    // The same memory and arguments give equal results, and a different second argument or a
    // changed first model-table entry gives a different one.
    const auto objects = menu_identity(m.mem, 0, {});
    EXPECT_EQ(menu_identity(m.mem, 0, {}), objects);
    EXPECT_NE(menu_identity(m.mem, 1, {}), objects);
    m.mem.put(kModelTable, kModel + 4);
    EXPECT_NE(menu_identity(m.mem, 0, {}), objects);
}

}  // namespace
}  // namespace qv::menus
