#include "display.hpp"

namespace qv::d3d {

#ifndef _WIN32
std::expected<std::unique_ptr<DisplayBackend>, std::string> create_backend(const WindowHandle&, BackendOptions) {
    return std::unexpected("the Direct3D 11 display exists only on Windows");
}

std::expected<std::unique_ptr<DisplayBackend>, std::string> create_offscreen_backend(uint32_t, uint32_t,
                                                                                     BackendOptions) {
    return std::unexpected("the Direct3D 11 display exists only on Windows");
}
#endif

}  // namespace qv::d3d
