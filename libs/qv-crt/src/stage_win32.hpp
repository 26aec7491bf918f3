// The CRT stage on Direct3D 11: what the display backend calls from present. The backend makes
// one D3dCrtStage with its device, immediate context and the CrtShared block; before it sizes
// the game picture it calls sync_config (the size the shader wants, or none); for every
// presented frame it calls render with the finished picture and the back buffer, and draws the
// picture itself only when render returns false; after the frame it takes the messages and logs
// them with output(), the picture size and texture_bytes(). render leaves the render target
// unbound and changes the pipeline state (shaders, input layout, rasterizer, blend,
// depth-stencil, scissor, viewport): the backend sets its own state again before it draws more.
#pragma once

#include <d3d11.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "builtin.hpp"
#include "stage.hpp"

namespace qv::stage {

struct D3dFrame {
    ID3D11ShaderResourceView* picture = nullptr;  // the finished game picture
    std::uint32_t picture_width = 0, picture_height = 0;
    ID3D11RenderTargetView* back_buffer_view = nullptr;
    ID3D11Texture2D* back_buffer = nullptr;
    std::uint32_t back_width = 0, back_height = 0;
    OutputRect picture_rect;  // where the backend would draw the picture itself
    float gamma = 1.0f;       // the gamma the backend would apply
    double time = 0;          // the runtime clock, seconds
};

class D3dGpu;

// The local time a snapshot is named by.
using LocalClock = std::function<LocalTime()>;
// The system's local time (GetLocalTime).
LocalTime local_time_now();

class D3dCrtStage {
public:
    // `code`: where the built-in passes' bytecode comes from (none: builtin.hlsl compiled with
    // D3DCompile, as the program does). `clock`: the time snapshots are named by (none:
    // local_time_now).
    D3dCrtStage(ID3D11Device* device, ID3D11DeviceContext* context, std::shared_ptr<config::CrtShared> shared,
                chain::ShaderCode code = {}, LocalClock clock = {});
    ~D3dCrtStage();
    std::optional<std::pair<std::uint32_t, std::uint32_t>> sync_config(std::uint32_t width, std::uint32_t height);
    bool render(const D3dFrame& frame);
    std::uint64_t texture_bytes() const;
    std::vector<std::string> take_messages();
    OutputRect output() const;

private:
    std::unique_ptr<D3dGpu> gpu_;
    std::unique_ptr<CrtStage> stage_;
};

// The snapshot: the visible part of the rectangle, read back and written as PNG into the folder
// under a new name (snapshot_name at `time`: "{base}-{date}-{time}.png", then "-2", "-3", ...).
std::expected<std::filesystem::path, std::string> take_snapshot(ID3D11DeviceContext* context,
                                                                ID3D11Texture2D* back_buffer, std::uint32_t back_width,
                                                                std::uint32_t back_height, const OutputRect& rect,
                                                                const std::filesystem::path& folder,
                                                                const std::string& shader, const LocalTime& time);

}  // namespace qv::stage
