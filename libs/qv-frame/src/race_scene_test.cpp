#include "race_scene.hpp"

#include <gtest/gtest.h>

#include "testworld.hpp"

namespace qv::frame {
namespace {

TEST(RaceScene, OneBuildPerRaceIdentity) {
    RaceSceneState s;
    sink::MemorySink log;
    const RaceIdentity a{0x100, 0x200}, b{0x100, 0x204};
    int builds = 0;
    auto frame = [&](const RaceIdentity& id, bool on = true, bool glide = true) {
        const RaceUpdate u = update_race_scene(s, id, on, glide, log);
        if (u.build) {
            ++builds;
            s.scene_ready = true;  // the build succeeded
        }
        return u;
    };
    EXPECT_TRUE(frame(a).build);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(frame(a).build);  // a restart of the same race keeps the scene
    EXPECT_EQ(builds, 1);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(s.race);

    // A new identity: one INFO line, the scene dropped and built again in the same frame.
    const RaceUpdate u = frame(b);
    EXPECT_TRUE(u.build);
    EXPECT_TRUE(u.drop_models);
    frame(b);
    EXPECT_EQ(builds, 2);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], (std::pair<uint8_t, std::string>{sink::Info, "native renderer: new race, scene dropped"}));

    // A forced rebuild reopens the attempt once.
    s.rebuild = true;
    EXPECT_TRUE(frame(b).build);
    EXPECT_FALSE(frame(b).build);
    EXPECT_EQ(log.lines.size(), 2u);

    // A menu scene met by a race frame is dropped and the identity forgotten, so the race is built
    // again even with the same identity.
    s.menu_scene = true;
    s.menu_drawn = true;
    EXPECT_TRUE(frame(b).build);
    EXPECT_FALSE(s.menu_scene);
    EXPECT_FALSE(s.menu_drawn);
    EXPECT_EQ(s.identity, b);
}

TEST(RaceScene, NoBuildWhileOffUnavailableOrWithoutGlide) {
    sink::MemorySink log;
    const RaceIdentity a{1, 2}, b{3, 4};
    RaceSceneState s;
    // A race that started with the switch off is not built when the switch turns on.
    EXPECT_FALSE(update_race_scene(s, a, false, true, log).build);
    EXPECT_FALSE(update_race_scene(s, a, true, true, log).build);
    EXPECT_TRUE(update_race_scene(s, b, true, true, log).build);
    RaceSceneState g;
    EXPECT_FALSE(update_race_scene(g, a, true, false, log).build);
    EXPECT_TRUE(g.tried);
    RaceSceneState u;
    u.unavailable = true;
    EXPECT_FALSE(update_race_scene(u, a, true, true, log).build);
    EXPECT_FALSE(update_race_scene(u, b, true, true, log).build);
    EXPECT_TRUE(log.lines.empty());  // no scene was ever ready
}

TEST(RaceScene, IdentityWords) {
    testworld::WorldBuilder w;
    w.memory().put_link_u32(kLinkRaceCells, 0x1234);
    w.memory().put_link_u32(kLinkRaceModels, 0x5678);
    EXPECT_EQ(read_race_identity(w.memory()), (RaceIdentity{0x1234, 0x5678}));
    guestview::SparseMemory empty;
    const auto r = read_race_identity(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the race identity word at link address 0x123720 is not mapped");
}

struct Section {
    int32_t x = 0, z = 0;
    uint32_t next = 0;
    int32_t in_x = 0, in_z = 0, out_x = 0, out_z = 0;
};

// Sections whose control points sit on their points (straight lines between them), ring order.
std::vector<Section> straight(const std::vector<std::pair<int32_t, int32_t>>& points) {
    std::vector<Section> out;
    for (size_t i = 0; i < points.size(); ++i) {
        const auto [x, z] = points[i];
        out.push_back({x, z, static_cast<uint32_t>((i + 1) % points.size()), x, z, x, z});
    }
    return out;
}

void write_track(testworld::WorldBuilder& w, const std::vector<Section>& sections, uint32_t count) {
    const uint32_t array = w.alloc(static_cast<uint32_t>(std::max<size_t>(sections.size(), 1) * 56));
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        const uint32_t a = array + static_cast<uint32_t>(i) * 56;
        w.memory().put(a + 4, s.x);
        w.memory().put(a + 8, s.z);
        w.memory().put(a + 16, s.next);
        w.memory().put(a + 20, s.in_x);
        w.memory().put(a + 24, s.in_z);
        w.memory().put(a + 32, s.out_x);
        w.memory().put(a + 36, s.out_z);
    }
    const uint32_t header = w.alloc(36);
    w.memory().put(header, array);
    w.memory().put(header + 28, count);
    w.memory().put_link_u32(kLinkTrackHeader, header);
}

TEST(RaceScene, TrackSectionsSampleTheirCurves) {
    testworld::WorldBuilder w;
    write_track(w, straight({{0, 0}, {1500, 0}, {1500, 1500}}), 3);
    const auto points = read_track_sections(w.memory());
    ASSERT_TRUE(points);
    // 1500 units: 2 samples; the diagonal of 2121 units: 3; the ring's end is not repeated.
    ASSERT_EQ(points->size(), 7u);
    const std::vector<std::pair<float, float>> first{{0, 0}, {750, 0}, {1500, 0}, {1500, 750}, {1500, 1500}};
    EXPECT_EQ(std::vector(points->begin(), points->begin() + 5), first);
    // With the control points on the ends the curve runs the line at a varying pace: t = 1/3
    // lies 7/27 of the way, t = 2/3 20/27.
    EXPECT_FLOAT_EQ(points->at(5).first, 1500.0f * 20 / 27);
    EXPECT_FLOAT_EQ(points->at(5).second, 1500.0f * 20 / 27);
    EXPECT_FLOAT_EQ(points->at(6).first, 1500.0f * 7 / 27);

    // A curve: the control points pull the middle sample off the straight line.
    auto curved = straight({{0, 0}, {1000, 0}, {0, 1000}});
    curved[0].out_z = 300;
    curved[1].in_z = 300;
    write_track(w, curved, 3);
    const auto c = read_track_sections(w.memory());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->at(1), (std::pair<float, float>{500, 225}));  // 1000 + 600 over the polygon: 2 samples

    // 300000 units: 256 samples.
    write_track(w, straight({{0, 0}, {300000, 0}, {0, 1}}), 3);
    const auto far = read_track_sections(w.memory());
    ASSERT_TRUE(far);
    EXPECT_EQ(far->size(), 256u + 256u + 1u);
}

TEST(RaceScene, UnusableTrackSections) {
    struct Case {
        const char* what;
        std::vector<Section> sections;
        uint32_t count;
    };
    auto ring = [](size_t n) {
        std::vector<std::pair<int32_t, int32_t>> p;
        for (size_t i = 0; i < n; ++i) p.emplace_back(static_cast<int32_t>(i) * 100, 0);
        return straight(p);
    };
    auto disordered = ring(4);
    disordered[1].next = 3;
    auto unclosed = ring(4);
    unclosed[3].next = 3;
    const Case cases[] = {{"2 sections", ring(2), 2},
                          {"5000 sections", ring(5000), 5000},
                          {"out of ring order", disordered, 4},
                          {"last not back to 0", unclosed, 4},
                          {"array shorter than the count", ring(4), 4096}};
    for (const Case& c : cases) {
        testworld::WorldBuilder w;
        write_track(w, c.sections, c.count);
        if (c.count == 4096) {
            // The array ends at a hole: put it in a region of its own.
            const uint32_t header = guestview::link_u32(w.memory(), kLinkTrackHeader).value();
            w.memory().put(header, w.isolated(4 * 56));
        }
        EXPECT_FALSE(read_track_sections(w.memory())) << c.what;
    }
    testworld::WorldBuilder w;
    EXPECT_FALSE(read_track_sections(w.memory()));  // header pointer 0
    w.memory().put_link_u32(kLinkTrackHeader, w.isolated(35) + 0);
    EXPECT_FALSE(read_track_sections(w.memory()));  // header shorter than 36 bytes
    write_track(w, ring(3), 3);
    EXPECT_TRUE(read_track_sections(w.memory()));
}

TEST(RaceScene, TrackFitsTheWidenedMap) {
    for (const auto& [inside, fits] : {std::pair{97, false}, std::pair{98, true}}) {
        std::vector<std::pair<float, float>> points(100, {100.0f, 100.0f});
        for (int i = inside; i < 100; ++i) points[i] = {1000 + 16384 + 1.0f, 0};
        EXPECT_EQ(track_fits_map(points, 0, 1000, 0, 1000), fits) << inside;
    }
    // The widened bounds are inclusive.
    EXPECT_TRUE(track_fits_map({{-16384.0f, 1000 + 16384.0f}}, 0, 1000, 0, 1000));
    EXPECT_FALSE(track_fits_map({}, 0, 1000, 0, 1000));
}

TEST(RaceScene, AutoRecordIsTheFirstReadableOne) {
    testworld::WorldBuilder w;
    auto& mem = w.memory();
    w.add_type_object("car1", {});
    w.add_type_object("auto", {});  // its record is moved to the last 63 bytes of a region
    w.add_type_object("auto2", {});
    w.add_type_object("auto3", {});
    auto entry = [&](uint32_t i) { return w.host(kLinkObjectTypes + 28 * i); };
    const uint32_t small = w.isolated(64);
    mem.put(entry(1) + 12, small + 1);
    const auto record = [&](uint32_t i) {
        uint32_t v = 0;
        mem.read(entry(i) + 12, std::as_writable_bytes(std::span(&v, 1)));
        return v;
    };
    EXPECT_EQ(find_auto_record(mem), record(2));
    mem.put(entry(2) + 12, 0x0FFF0000u);  // a hole
    EXPECT_EQ(find_auto_record(mem), record(3));
    mem.put(entry(3) + 24, 0xFFFFFFFFu);  // the end marker comes first
    EXPECT_EQ(find_auto_record(mem), 0u);
    mem.put(entry(1) + 12, small);
    EXPECT_EQ(find_auto_record(mem), small);
}

TEST(RaceScene, AnObjectTypeTableWithoutAnEndStopsAtTheImageWithAWarning) {
    guestview::SparseMemory mem;
    mem.map_image(kLinkObjectTypes, 0x40000000, 28 * 3);  // three entries, no end marker
    sink::MemorySink log;
    EXPECT_EQ(find_auto_record(mem, &log), 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, sink::Warn);
    EXPECT_EQ(log.lines[0].second, "native renderer: the object types run out of the game's image at entry 3 (link "
                                   "address 0x12f8b4) without an end; no \"auto\" record");
}

TEST(RaceScene, BuildLines) {
    BuiltScene s{false, 12.34, 5.66, 3, 4, 5, 6, 2, 7};
    EXPECT_EQ(scene_built_line(s), "native renderer: scene built in 12.3 ms, uploaded in 5.7 ms: 3 textures, 4 "
                                   "materials, 5 meshes, 6 statics (2 grounded); sky texture Some(7)");
    s.menu = true;
    s.sky_texture.reset();
    EXPECT_TRUE(scene_built_line(s).starts_with("native renderer: menu scene built in"));
    EXPECT_TRUE(scene_built_line(s).ends_with("sky texture None"));
    EXPECT_EQ(metas_mismatch_line(3, 4, false),
              "native renderer: 3 static metas for 4 statics; the Glide path draws this race");
    EXPECT_EQ(upload_failed_line("out of memory", true),
              "native renderer: scene upload failed (out of memory); the Glide path draws this menu");
}

}  // namespace
}  // namespace qv::frame
