/*
 * Checks the shared configuration block: the generation counts stores, status and snapshot request
 * each keep only their last value and are taken once, and a reader on another thread never sees a
 * configuration older than the generation it read.
 */
#include "shared.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qv::config {
namespace {

TEST(CrtShared, GenerationsAndSnapshots) {
    auto s = new_shared(CrtConfig{}, nullptr);
    EXPECT_EQ(s->generation.load(), 1u);
    // Starting from generation 1, the i-th store returns i and leaves generation i + 1, so three
    // stores end at 4.
    for (int i = 1; i <= 3; ++i) {
        CrtConfig c;
        c.shader = "s" + std::to_string(i);
        EXPECT_EQ(store(*s, c), std::uint64_t(i));
    }
    EXPECT_EQ(s->generation.load(), 4u);
    EXPECT_EQ(snapshot(*s).shader, "s3");
}

TEST(CrtShared, StatusAndRequestsKeepTheLast) {
    auto s = new_shared(CrtConfig{}, nullptr);
    EXPECT_FALSE(take_status(*s));
    set_status(*s, "one");
    set_status(*s, "two");
    EXPECT_EQ(take_status(*s), "two");
    // Taking empties the slot, so a second take finds nothing.
    EXPECT_FALSE(take_status(*s));
    request_snapshot(*s, "a");
    request_snapshot(*s, "b");
    EXPECT_EQ(take_snapshot_request(*s), std::filesystem::path("b"));
    EXPECT_FALSE(take_snapshot_request(*s));  // one request, one snapshot
}

TEST(CrtShared, ReaderSeesTheConfigOfTheGenerationOrNewer) {
    auto s = new_shared(CrtConfig{}, nullptr);
    std::thread writer([&] {
        for (std::uint32_t i = 1; i <= 2000; ++i) {
            CrtConfig c;
            // The i-th store carries pixel_size i and makes generation i + 1.
            c.pixel_size = i;
            store(*s, c);
        }
    });
    std::uint64_t seen = 0;
    // 2001 is the first generation plus the 2000 stores.
    while (seen < 2001) {
        std::uint64_t g = s->generation.load();
        // The reader spins until the generation moves and checks each new value once.
        if (g == seen) continue;
        seen = g;
        EXPECT_GE(snapshot(*s).pixel_size + 1, g);  // generation g carries config g - 1 or newer
    }
    writer.join();
}

}  // namespace
}  // namespace qv::config
