// The dynamic pass: once per native view, the game's scene-instance table read from game memory
// into the moving objects of the view: game steps and the followed car, the reflection
// accumulators the game's skipped routine would have advanced (the one place that writes game
// memory), draw candidates with smoke dissolves, parts and levels of detail, the visibility of
// the moving objects, the draw order, and the five lists the renderer draws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "check.hpp"
#include "interp_check.hpp"
#include "frame_data.hpp"
#include "guestview.hpp"
#include "model_set.hpp"
#include "sink.hpp"

namespace qv::dynamics {

// Link addresses of what the pass reads.
inline constexpr uint32_t kLinkInstanceTable = 0x7BB7C;
inline constexpr uint32_t kLinkViewRight = 0x81E28;
inline constexpr uint32_t kLinkViewBottom = 0x81E2C;
inline constexpr uint32_t kLinkViewCentreX = 0x81E40;
inline constexpr uint32_t kLinkViewCentreY = 0x81E44;
inline constexpr uint32_t kLinkReflectMatrix = 0x82420;
inline constexpr uint32_t kLinkReflectScale = 0xBB7E8;
inline constexpr uint32_t kLinkFarLimit = 0xCF470;
inline constexpr uint32_t kMaxInstances = 4096;

// Writes of game memory; the reflection accumulators are its only user.
class GuestWriter {
public:
    virtual ~GuestWriter() = default;
    // False, and nothing written, when the bytes do not all lie in writable memory.
    virtual bool write(uint32_t address, std::span<const std::byte> bytes) = 0;
};

// The QV_ switches the pass reads (the runtime fills them once).
struct PassOptions {
    std::optional<FrameRange> check;         // QV_DYN_CHECK
    std::optional<FrameRange> interp_check;  // QV_DYN_INTERP_CHECK
    uint32_t info = 0;                       // QV_DYN_INFO
    bool smoke_order = true;                 // QV_SMOKE without "noorder"
    bool smoke_dissolve = true;              // QV_SMOKE without "nodissolve"
    bool smoke_hide = false;                 // QV_SMOKE "hide"
    uint32_t hide_slots = 0;                 // QV_DYN_HIDE: bit n hides car slot n
    bool object_extents = false;             // QV_NATIVE_VIS_LOG or QV_NATIVE_DYN_TEST
    bool vis_fades = true;                   // QV_NATIVE_DYN_VIS
    bool vis_log = false;                    // QV_NATIVE_VIS_LOG
    std::optional<uint64_t> vis_probe;       // QV_DYN_VIS_PROBE
    std::optional<uint64_t> probe;           // QV_DYN_PROBE
    std::optional<std::array<double, 4>> probe_box;  // QV_DYN_PROBE_BOX
    std::optional<std::pair<uint64_t, uint64_t>> smoke_log;  // QV_SMOKE_LOG first, last
    bool highest_detail = true;              // graphics.detail "maximum"
    float widescreen_extension = 0;
};

// What the runtime gives the pass besides the view.
struct PassGame {
    const guestview::GuestView& memory;
    GuestWriter* writer = nullptr;  // none: the accumulators are not written back
    uint64_t frame = 0;             // the game frame number (0 without a Glide state)
    bool glide = true;              // the Glide state exists
    sink::Sink& log;
    DynCheck* check = nullptr;      // the dynamics check's state (under QV_DYN_CHECK)
    InterpCheck* interp = nullptr;  // the interpolation check's state (under QV_DYN_INTERP_CHECK)
};

struct DynamicsView {
    uint32_t interpolation = 0;  // non-zero: the in-between frame driver gave t
    float t = 0;
    std::array<double, 3> angles{};
    std::array<double, 3> eye{};
    const std::vector<uint8_t>* static_fades = nullptr;  // race views only
    double time = 0;
    uint64_t stamp = 0;
    native::View view;
    uint32_t slot = 0;
    uint8_t mirror = 0;
    uint8_t frozen = 0;
};

struct DynamicsFrame {
    std::vector<native::DynInstance> instances;
    std::vector<uint8_t> fades;
    std::vector<native::InstanceTest> tests;
    std::vector<uint8_t> order;
    std::vector<native::InstanceDissolve> dissolves;
};

struct InstanceEntry {
    uint32_t address = 0;
    bool drawn = false;
};

// The table's entries: empty for a pointer below 0x10000 or 0xFFFFFFFF; at most 4096, up to an
// unreadable or zero word.
std::vector<InstanceEntry> read_instance_list(const guestview::GuestView& memory, guestview::ReadableRanges& ranges);
// None unless the 64 + 32 n bytes are readable.
std::optional<InstanceSnapshot> read_instance_parts(guestview::ReadableRanges& ranges, uint32_t address, uint32_t parts);
// The phase of a phase word: -1 when negative; the shifted value cut to 16 bits for words
// with any of the bits 0x180000; else the word >> 2.
int32_t phase_of(int32_t word);

DynamicsFrame dynamic_pass(ModelSet& set, const PassGame& game, const PassOptions& options, const DynamicsView& view);
// The pass on the scene's model set, taken out of its holder for the run and put back; five
// empty lists without one (QV_NATIVE_DYNAMICS "0").
DynamicsFrame run_view(std::optional<ModelSet>& holder, const PassGame& game, const PassOptions& options,
                       const DynamicsView& view);
// Whether the hook "scene instances (native renderer)" returns at once: the native renderer
// draws the scene, a model set exists and the dynamics check is off.
bool skip_scene_instances(bool native_draws, bool has_model_set, bool dynamics_check);

}  // namespace qv::dynamics
