// The diagnostics on the synthetic game, all switched on together (which must never stop the
// game from starting): the load trace of the game's loading routines, the world export with its
// verification, and the sampling profiler's report at the game's exit; the steps inside the
// game's frame and its hooks when memory runs out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <regex>
#include <sstream>

#include "backend/render_backend.hpp"
#include "diagnostics_runtime.hpp"
#include "guest/guest.hpp"
#include "guest/machine.hpp"
#include "guest/mem.hpp"
#include "harness.hpp"
#include "placement.hpp"
#include "runtime_view.hpp"
#include "testing.hpp"

// Allocations of this test program: on the thread that asks for it, the next allocation of at
// least a given size fails as when memory runs out.
namespace {
thread_local size_t t_fail_from = 0;  // 0: none
}  // namespace

void* operator new(std::size_t size) {
    if (t_fail_from != 0 && size >= t_fail_from) {
        t_fail_from = 0;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qv::game {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(DiagnosticsGame, LoadTraceAndWorldExportTogether) {
    testing::TempDir dumps;
    const auto folder = dumps.path() / "world";
    ASSERT_EQ(setenv("QV_TRACE_LOADS", "1", 1), 0);
    ASSERT_EQ(setenv("QV_DUMP_WORLD", (folder.string() + ",1,1").c_str(), 1), 0);
    GameRunConfig config;
    config.log_level = 2;  // INFO
    const auto run = run_in_process(config);
    for (const char* name : {"QV_TRACE_LOADS", "QV_DUMP_WORLD"}) unsetenv(name);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;

    // The load trace: one line per call, in the game's order, with the texts its registers name.
    const auto trace = lines_starting(run.log, "load trace ");
    ASSERT_EQ(trace.size(), 5u) << run.log;
    const std::string caller = R"(from 0x[89a][0-9a-f]{4}: )";
    const std::string frame = R"( \[frame [1-9][0-9]*\])";
    const std::string expected[] = {
        "load trace 202d8 set archive " + caller + R"(eax 0x[0-9a-f]+ 'TRACK1\.DAT' edx 0x0 '0x0' ebx 0x1)" + frame,
        "load trace 53fda load set " + caller + R"(eax 0x[0-9a-f]+ 'SETS\\DAY\.SET' edx 0x[0-9a-f]+ 'TRACK1\.DAT' ebx 0x2)" + frame,
        "load trace 20aa0 scene entry " + caller + R"(eax 0x3 '0x3' edx 0x0 '0x0' ebx 0x0)" + frame,
        "load trace 20320 load model " + caller + R"(eax 0x[0-9a-f]+ 'MODELS\\AUTO1\.MDL' edx 0x7 '0x7' ebx 0x30)" + frame,
        "load trace 54e99 fog colour " + caller + R"(eax 0x808080 '0x808080' edx 0x0 '0x0' ebx 0x0)" + frame,
    };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(std::regex_match(trace[i], std::regex(expected[i]))) << trace[i];
    }

    // The world export at the first frame with the camera set, its verification on the next.
    const auto txt = read_text(folder / "world.txt");
    EXPECT_TRUE(txt.starts_with("QV_DUMP_WORLD at race frame ")) << txt;
    EXPECT_NE(txt.find("\n== objects (source addr model flags pos angles anim | parts exported) ==\n"), std::string::npos);
    EXPECT_NE(txt.find("\ndump took "), std::string::npos);
    EXPECT_TRUE(read_text(folder / "world.obj").starts_with("# Brakmoor world export (QV_DUMP_WORLD): game world units"));
    EXPECT_TRUE(std::filesystem::exists(folder / "world_top.bmp"));
    EXPECT_TRUE(read_text(folder / "verify.txt").starts_with("verification: 0 parts, 0 vertices compared, 0 parts of instances not in the export\n"));
    EXPECT_EQ(lines_starting(run.log, "world dump: ").size(), 2u) << run.log;
    EXPECT_EQ(lines_starting(run.log, "world dump: verification of 0 parts written").size(), 1u) << run.log;
}

// The export's files that cannot be written (a folder in the place of verify.txt and of
// world_top.bmp): each is one WARN line with its path and the reason, as world.txt's failure is,
// and the game runs on; no line says the verification was written.
TEST(DiagnosticsGame, WorldExportFilesThatCannotBeWrittenAreSaid) {
    testing::TempDir dumps;
    const auto folder = dumps.path() / "world";
    std::filesystem::create_directories(folder / "verify.txt");
    std::filesystem::create_directories(folder / "world_top.bmp");
    ASSERT_EQ(setenv("QV_DUMP_WORLD", (folder.string() + ",1,1").c_str(), 1), 0);
    GameRunConfig config;
    config.log_level = 2;  // INFO
    const auto run = run_in_process(config);
    unsetenv("QV_DUMP_WORLD");
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    EXPECT_TRUE(read_text(folder / "world.txt").starts_with("QV_DUMP_WORLD at race frame "));
    for (const char* name : {"verify.txt", "world_top.bmp"}) {
        const std::string prefix = "world dump: cannot write " + (folder / name).string() + ": ";
        const auto said = lines_starting(run.log, prefix);
        ASSERT_EQ(said.size(), 1u) << name << "\n" << run.log;
        EXPECT_GT(said[0].size(), prefix.size()) << said[0];  // the reason follows
        EXPECT_NE(run.log.find("\nWARN  " + said[0] + "\n"), std::string::npos) << run.log;
        EXPECT_TRUE(std::filesystem::is_directory(folder / name));  // left as it was
    }
    EXPECT_EQ(lines_starting(run.log, "world dump: verification of").size(), 0u) << run.log;
}

// The sampler beside the game, over several runs: suspending the game's thread for each sample
// (a signal and its return on Linux) leaves its state intact, x87 stack included, so the game
// ends as it does without the sampler; the report sits at the end of the log.
TEST(DiagnosticsGame, SamplerReportsAtTheGamesEnd) {
    ASSERT_EQ(setenv("QV_SAMPLE", "", 1), 0);
    ASSERT_EQ(setenv("QV_SAMPLE_TOP", "5", 1), 0);
    const auto sampled_run = [] {
        GameRunConfig config;
        config.log_level = 2;  // INFO
        const auto start = std::chrono::steady_clock::now();
        const auto run = run_in_process(config);
        const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;

        // The sampler's report: the set of all samples, the game's image among the modules, and
        // at most five locations.
        const auto samples = lines_starting(run.log, "  samples (all): ");
        ASSERT_EQ(samples.size(), 1u) << run.log;
        // Each sample waits half a millisecond first: no more than two a millisecond of the run.
        const double taken = std::stod(samples[0].substr(std::string_view("  samples (all): ").size()));
        EXPECT_GE(taken, 1.0);
        EXPECT_LE(taken, 2.0 * elapsed_ms) << elapsed_ms << " ms";
        const auto at = run.log.find(samples[0]);
        std::istringstream rest(run.log.substr(at));
        std::string line;
        std::getline(rest, line);
        std::vector<std::string> report;
        while (std::getline(rest, line) && std::regex_match(line, std::regex(R"(INFO      [ 0-9]{3}\.[0-9]%  .*)"))) report.push_back(line);
        EXPECT_GE(report.size(), 2u) << run.log;
        EXPECT_LE(report.size(), 12u + 5u);
        EXPECT_EQ(lines_starting(run.log, "  samples (extra frames): ").size(), 0u);
    };
    for (int round = 0; round < 8 && !HasFatalFailure(); ++round) {
        SCOPED_TRACE(round);
        sampled_run();
    }
    for (const char* name : {"QV_SAMPLE", "QV_SAMPLE_TOP"}) unsetenv(name);
}

}  // namespace
}  // namespace qv::game

namespace qv::game {
namespace {

// At a buffer swap during a long verification, the backend plays the engine: it sets the
// engine's per-part state for a box of the game's world, with view-space vertices computed from
// the export's own placement, and calls the game's per-part transform from inside the Glide
// dispatch (a hooked routine called from a hook: its observer runs).
class EngineBackend final : public glide::NullBackend {
public:
    void end_frame(uint32_t) override {
        const auto* state = diagnostics_runtime::verification();
        const auto* world = diagnostics_runtime::exported_world();
        if (done || !state || !world) return;
        done = true;
        auto& machine = runtime::machine();
        const auto link = [&](uint32_t l) { return mem::link_to_host(machine.image.link_map, l); };
        const auto it = std::ranges::find_if(world->objects, [&](const world::WorldObject& o) {
            return o.source.from_cell && o.source.cell.list == 1 && placement::known_model(*world, o);
        });
        if (it == world->objects.end()) return;
        const auto& model = world->models[it->model];
        const auto& part = *world->parts.at(model.address + model.slots[0][0]);
        const runtime_view::MachineView view(machine);
        guestview::ReadableRanges ranges(view);
        const auto place = placement::place_part(*world, ranges, *it, 0);
        const auto vertices = world::read_vertices(ranges, model.address + part.vertex_offset);
        if (!place || !vertices) return;
        // What the engine's state words hold now, put back afterwards.
        const uint32_t words[] = {verify::kObjectLink, verify::kModelDataLink, verify::kPartIndexLink, verify::kPartWordLink,
                                  verify::kVertexListLink, verify::kCameraPointerLink, verify::kEyeLink, verify::kEyeLink + 4,
                                  verify::kEyeLink + 8, verify::kSkipFlagLink, verify::kPartTableLink};
        std::vector<uint32_t> saved;
        for (uint32_t w : words) saved.push_back(mem::load<uint32_t>(link(w)));
        // A camera structure with an identity matrix, the eye at (100, 200, 300).
        const uint32_t camera = *mem::alloc_guest_block(128);
        for (uint32_t k = 0; k < 9; ++k) mem::store<int32_t>(camera + verify::kCameraMatrixOffset + 4 * k, k % 4 == 0 ? 16384 : 0);
        const int32_t eye[3] = {100, 200, 300};
        for (uint32_t k = 0; k < 3; ++k) mem::store<int32_t>(link(verify::kEyeLink + 4 * k), eye[k]);
        mem::store<uint32_t>(link(verify::kCameraPointerLink), camera);
        mem::store<uint32_t>(link(verify::kObjectLink), it->address);
        mem::store<uint32_t>(link(verify::kModelDataLink), model.address);
        mem::store<uint32_t>(link(verify::kPartIndexLink), 0);
        mem::store<uint32_t>(link(verify::kPartTableLink), 0);
        mem::store<uint32_t>(link(verify::kPartWordLink), part.address);
        mem::store<uint32_t>(link(verify::kVertexListLink), model.address + part.vertex_offset);
        mem::store<uint32_t>(link(verify::kSkipFlagLink), 0);
        std::vector<uint8_t> engine_before(12 * vertices->size());
        std::memcpy(engine_before.data(), mem::guest_ptr<void>(link(verify::kViewVerticesLink)), engine_before.size());
        for (size_t k = 0; k < vertices->size(); ++k) {
            const auto w = place->apply((*vertices)[k].x, (*vertices)[k].y, (*vertices)[k].z);
            for (uint32_t j = 0; j < 3; ++j) {
                mem::store<int32_t>(link(verify::kViewVerticesLink) + 12 * static_cast<uint32_t>(k) + 4 * j,
                                    static_cast<int32_t>(std::lround(w[j] - eye[j])));
            }
        }
        const auto hits = [&] {
            std::map<std::string, uint64_t> by_name;
            for (const auto& h : machine.hooks) by_name[h.name] += h.hits;
            return by_name;
        };
        const auto before = hits();
        transform_result = guest::call_regs(link(verify::kHookLink), 41, 0, 0, 0);
        for (const auto& [name, n] : hits()) {
            if (n != before.at(name)) observers.push_back(name);
        }
        report = verify::report(*diagnostics_runtime::verification());
        vertex_count = vertices->size();
        std::memcpy(mem::guest_ptr<void>(link(verify::kViewVerticesLink)), engine_before.data(), engine_before.size());
        for (size_t i = 0; i < std::size(words); ++i) mem::store<uint32_t>(link(words[i]), saved[i]);
    }
    bool done = false;
    uint32_t transform_result = 0;
    size_t vertex_count = 0;
    std::string report;
    std::vector<std::string> observers;  // the hooks that saw the call, by name
};

// With the transforms check on as well: both observers sit on the engine's per-part transform
// and both see the call.
TEST(DiagnosticsGame, VerificationOfTheEnginesPartsFromOurOwnPlacement) {
    testing::TempDir dumps;
    ASSERT_EQ(setenv("QV_DUMP_WORLD", ((dumps.path() / "world").string() + ",1,1000000").c_str(), 1), 0);
    ASSERT_EQ(setenv("QV_TRANSFORMS_CHECK", "1,1000000", 1), 0);
    auto backend = std::make_shared<EngineBackend>();
    GameRunConfig config;
    config.log_level = 2;
    config.backend = backend;
    const auto run = run_in_process(config);
    unsetenv("QV_DUMP_WORLD");
    unsetenv("QV_TRANSFORMS_CHECK");
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    ASSERT_TRUE(backend->done) << run.log;
    EXPECT_EQ(backend->transform_result, 42u);  // the routine itself ran after its observers
    EXPECT_EQ(backend->observers, (std::vector<std::string>{"transforms check", "world dump (verification)"}));
    EXPECT_EQ(backend->vertex_count, 8u);
    EXPECT_TRUE(backend->report.starts_with(
        "verification: 1 parts, 8 vertices compared, 0 parts of instances not in the export\n"
        "max |error| 0.000 units (largest per-axis difference of a vertex, modulo 2^18), max relative error 0.000000 (error / view "
        "distance)\n"
        "vertices the engine misplaced by a multiple of 2^18 (its 32-bit overflow in 79638): 0\n"
        "  cell list 1 : 1 parts, 8 vertices, max error 0.000, max relative 0.000000\n"))
        << backend->report;
}

}  // namespace
}  // namespace qv::game

namespace qv::game {
namespace {

// The world export's and the texture dump's frame-start steps with every allocation of 4 KiB or
// more failing, as when memory runs out: the export ends in one WARN line (and is not tried
// again), the texture dump in one WARN line per step, and the game runs on.
class FailingStepsBackend final : public glide::NullBackend {
public:
    std::expected<void, std::string> open_window(uint32_t, uint32_t) override {
        auto& machine = runtime::machine();
        for (auto& pass : machine.frame_start_after) {
            const auto* target = pass.run.target<void (*)(runtime::Machine&)>();
            if (!target || (*target != &diagnostics_runtime::dump_frame && *target != &runtime_view::dump_and_check)) continue;
            pass.run = [step = *target](runtime::Machine& m) {
                t_fail_from = 4096;
                step(m);
                t_fail_from = 0;
            };
            ++wrapped;
        }
        return {};
    }
    int wrapped = 0;
};

TEST(DiagnosticsGame, OutOfMemoryInTheFrameStepsIsAWarning) {
    testing::TempDir dumps;
    ASSERT_EQ(setenv("QV_DUMP_WORLD", ((dumps.path() / "world").string() + ",1,1").c_str(), 1), 0);
    ASSERT_EQ(setenv("QV_DUMP_TEXTURES", (dumps.path() / "textures").string().c_str(), 1), 0);
    auto backend = std::make_shared<FailingStepsBackend>();
    GameRunConfig config;
    config.log_level = 2;
    config.backend = backend;
    const auto run = run_in_process(config);
    for (const char* name : {"QV_DUMP_WORLD", "QV_DUMP_TEXTURES"}) unsetenv(name);
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    EXPECT_EQ(backend->wrapped, 2);
    EXPECT_EQ(lines_starting(run.log, "world dump: std::bad_alloc").size(), 1u) << run.log;
    EXPECT_EQ(lines_starting(run.log, "world dump: ").size(), 1u) << run.log;
    EXPECT_GE(lines_starting(run.log, "textures: std::bad_alloc").size(), 1u) << run.log;
    EXPECT_FALSE(std::filesystem::exists(dumps.path() / "world" / "world.txt"));
}

// The verification's observer with an allocation failing inside it: one WARN line, the part is
// not recorded, and the game's routine runs on.
class FailingVerificationBackend final : public glide::NullBackend {
public:
    void end_frame(uint32_t) override {
        if (done || !diagnostics_runtime::verification()) return;
        done = true;
        auto& machine = runtime::machine();
        t_fail_from = 1;
        result = guest::call_regs(mem::link_to_host(machine.image.link_map, verify::kHookLink), 41, 0, 0, 0);
        failed_allocation = t_fail_from == 0;
        t_fail_from = 0;
    }
    bool done = false, failed_allocation = false;
    uint32_t result = 0;
};

TEST(DiagnosticsGame, OutOfMemoryInTheVerificationIsAWarning) {
    testing::TempDir dumps;
    ASSERT_EQ(setenv("QV_DUMP_WORLD", ((dumps.path() / "world").string() + ",1,1000000").c_str(), 1), 0);
    auto backend = std::make_shared<FailingVerificationBackend>();
    GameRunConfig config;
    config.log_level = 2;
    config.backend = backend;
    const auto run = run_in_process(config);
    unsetenv("QV_DUMP_WORLD");
    ASSERT_EQ(run.status, std::optional<uint32_t>(kStatusOk)) << run.error << run.log;
    ASSERT_TRUE(backend->done) << run.log;
    EXPECT_TRUE(backend->failed_allocation);
    EXPECT_EQ(backend->result, 42u);  // the routine itself ran after its observer
    EXPECT_EQ(lines_starting(run.log, "world dump: verification: std::bad_alloc").size(), 1u) << run.log;
}

}  // namespace
}  // namespace qv::game
