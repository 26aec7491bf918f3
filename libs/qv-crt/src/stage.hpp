// The CRT stage inside the backend's present: follows the configuration that the CRT page
// publishes in CrtShared, loads the chosen preset into a chain (at most once per 180 ms of
// changes), keeps its parameters in step, works out the output rectangle, runs the chain (or the
// pass-through chain while the compare key is held), and serves snapshot requests. Messages for
// the log collect in the stage; the backend takes them after every frame. A preset whose render
// targets and copies would take more than chain::kPassBytes for the frame's picture and output
// rectangle is refused before anything of it is made (at its load, and by the chain's run when
// a new size or zoom asks for new targets) and dropped like any failed preset; but it is planned
// again (nothing made) whenever those sizes change, and loaded again as soon as it fits, with the
// status "Shader loaded again: {name} needs {} GB of GPU memory for its passes here; the limit
// is {} GB".
//
// The decisions are here; the GPU work goes through `StageGpu`, which the Direct3D 11 executor
// (stage_win32) implements. Runs on the presenting thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain.hpp"
#include "shared.hpp"

namespace qv::stage {

using Clock = std::chrono::steady_clock;
using chain::OutputRect;

class StageGpu : public chain::Gpu {
public:
    // The built-in pass of that name with the pixel entry point ("ps_main", "ps_copy").
    virtual std::expected<pack::PresetPass, std::string> builtin_pass(std::string name, const char* pixel_entry,
                                                                      bool vertical) = 0;
    // Writes the visible part of the rectangle of the back buffer as a PNG into the folder.
    virtual std::expected<std::filesystem::path, std::string> take_snapshot(
        chain::TextureId back_buffer, std::uint32_t back_width, std::uint32_t back_height, const OutputRect& rect,
        const std::filesystem::path& folder, const std::string& shader) = 0;
};

// One presented frame as the backend hands it to the stage.
struct Frame {
    chain::TextureId picture = 0;
    std::uint32_t picture_width = 0, picture_height = 0;
    chain::TextureId back_buffer = 0;
    std::uint32_t back_width = 0, back_height = 0;
    std::uint32_t back_format = chain::kB8G8R8A8Unorm;
    OutputRect picture_rect;  // where the backend would draw the picture itself
    float gamma = 1.0f;       // the gamma the backend would apply
    double time = 0;          // the runtime clock, seconds
    Clock::time_point now{};
};

// Factors of the choice rows as the stage uses them.
double aspect_factor(std::uint32_t row, float custom);
double scale_factor(std::uint32_t row);
// The rectangle of the back buffer the chain draws into, centred. It may be larger than the back
// buffer and start at negative coordinates: the chain's draw is cut to the back buffer, so a
// zoomed picture is cropped. What reaches Direct3D stays inside its limits: a side above
// kMaxTargetSize shrinks the rectangle (keeping its shape), and its corners lie inside the
// viewport bounds [kViewportMin, kViewportMax].
inline constexpr std::int32_t kViewportMin = -32768, kViewportMax = 32767;
OutputRect output_rect(const config::CrtConfig& config, std::uint32_t back_width, std::uint32_t back_height,
                       const OutputRect& picture);
// Whether a back buffer of that size shows anything: not one of a single pixel on a side, as a
// minimised window has. A preset refused for its size is not planned again at a size that
// cannot be shown: it would "fit" there and be refused once more when the window is restored.
bool can_show(std::uint32_t back_width, std::uint32_t back_height);
// The render size the shader wants for a screen size.
std::pair<std::uint32_t, std::uint32_t> wanted_size(std::uint32_t pixel_row, std::uint32_t width,
                                                    std::uint32_t height);
// "{}-{:04}{:02}{:02}-{:02}{:02}{:02}.png" base: after the last '/', "crt" when empty, every
// character other than ASCII letters, digits and '-' as '_'.
std::string sanitize_name(std::string_view shader);

// A local date and time to the second, as a snapshot's name gives it.
struct LocalTime {
    std::uint16_t year = 0;
    std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// A snapshot's file name for the shader and the time: "{base}-{YYYYMMDD}-{hhmmss}.png", and
// "{base}-{YYYYMMDD}-{hhmmss}-{n}.png" for the n-th try (n from 2) when the names before it exist.
std::string snapshot_name(std::string_view shader, const LocalTime& time, std::uint32_t n = 1);

// The backend's INFO line for one of the stage's messages after a frame:
// "{message} (output (x, y, w, h), input {w}x{h}, GPU textures {:.1} MB)".
std::string log_line(std::string_view message, const OutputRect& output, std::uint32_t picture_width,
                     std::uint32_t picture_height, std::uint64_t texture_bytes);

class CrtStage {
public:
    CrtStage(StageGpu& gpu, std::shared_ptr<config::CrtShared> shared, Clock::time_point now = Clock::now());
    ~CrtStage();
    CrtStage(const CrtStage&) = delete;
    CrtStage& operator=(const CrtStage&) = delete;

    std::optional<std::pair<std::uint32_t, std::uint32_t>> sync_config(std::uint32_t width, std::uint32_t height,
                                                                       Clock::time_point now = Clock::now());
    // True when the stage drew the frame into the back buffer.
    bool render(const Frame& frame);
    std::uint64_t texture_bytes() const;
    std::vector<std::string> take_messages() { return std::exchange(messages_, {}); }
    const OutputRect& output() const { return output_; }
    const config::CrtConfig& config() const { return config_; }
    bool has_preset_chain() const { return preset_.has_value(); }
    bool has_passthrough_chain() const { return passthrough_.has_value(); }

private:
    // A preset refused for its passes' bytes: its passes as planned and the sizes it was refused at.
    struct SizeRefusal {
        std::vector<chain::ChainPass> passes;
        bool turned = false;
        chain::TargetKey key;
    };

    void drop_chains();
    // `again`: the preset was refused for its size and fits now.
    void load(const Frame& frame, const OutputRect& rect, bool again);
    // Loads the preset refused for its size when the frame's sizes changed, can be shown and
    // fit it.
    void retry_refused(const Frame& frame, const OutputRect& rect);

    StageGpu& gpu_;
    std::shared_ptr<config::CrtShared> shared_;
    std::optional<chain::CrtChain> preset_, passthrough_;
    Clock::time_point last_change_;
    config::CrtConfig config_;
    std::optional<std::pair<std::string, bool>> loaded_key_;
    std::optional<SizeRefusal> refused_;  // of the loaded key's preset, while it holds no chain
    std::uint64_t generation_seen_ = 0;
    OutputRect output_;
    std::vector<std::string> messages_;
    bool attempted_ = false;
};

}  // namespace qv::stage
