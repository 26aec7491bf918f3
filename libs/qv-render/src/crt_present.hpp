// The CRT stage inside present, kept apart from Direct3D: which size the 3D scene is drawn at
// while a shader names its input size, whether the stage draws the picture or the backend draws
// it itself, the stage's messages as log lines, and the stage's status text handed to the
// settings overlay. The Direct3D 11 side (display_win32.cpp) only binds the frame's views.
//
// Locks: the status text is copied out under the CrtShared status lock, which is released
// before the settings overlay's lock is taken (display.hpp holds the order); present never
// holds both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "d3d.hpp"
#include "present.hpp"
#include "shared.hpp"
#include "stage.hpp"

namespace qv::overlay {
struct SettingsOverlay;
}

namespace qv::d3d {

// One presented frame as present hands it to the CRT stage (the views are bound by the
// executor; here only the numbers).
struct CrtFrame {
    Size picture;                // the finished game picture (the 3D scene's size)
    Size back;                   // the back buffer
    stage::OutputRect rect;      // where the backend would draw the picture itself
    float gamma = 1.0f;          // the Glide gamma the backend would apply
    double time = 0;             // the runtime clock, seconds
};

// What present needs of the CRT stage: stage::D3dCrtStage on Windows, fakes in tests.
class CrtStageDriver {
public:
    virtual ~CrtStageDriver() = default;
    // The 3D scene size the shader wants for a view of width x height, or none.
    virtual std::optional<std::pair<uint32_t, uint32_t>> sync_config(uint32_t width, uint32_t height) = 0;
    // True when the stage drew the picture into the back buffer.
    virtual bool render(const CrtFrame& frame) = 0;
    virtual std::vector<std::string> take_messages() = 0;
    virtual stage::OutputRect output() const = 0;
    virtual uint64_t texture_bytes() const = 0;
};

// The view rectangle as the stage's picture rectangle.
stage::OutputRect picture_rect(const ViewRect& view);

// The CRT shader's input size for the render-scale step: what the stage names for the view's
// size, none without a stage or when it names none.
std::optional<Size> crt_input_size(CrtStageDriver* stage, const ViewRect& view);

// Present's CRT step for one frame. `ready`: the 3D scene target exists and the back buffer is
// at hand as a texture; only then is the stage asked to draw. Afterwards, with or without a
// drawn frame: every queued message is logged at INFO with the output rectangle, the picture
// size and the GPU texture bytes (the queue is emptied either way), and the status text waiting
// in the shared block is taken and, when an overlay exists, becomes its status text. True when
// the stage drew the picture (the backend then draws none itself). Without a stage nothing
// happens and the answer is false.
bool present_crt(CrtStageDriver* stage, bool ready, const CrtFrame& frame, config::CrtShared* shared,
                 overlay::SettingsOverlay* settings, const LogSink& log);

}  // namespace qv::d3d
