/*
 * NullBackend's native_prepare always fails with a fixed text, as it has no native renderer.
 */
#include "backend/render_backend.hpp"

namespace qv::glide {

std::expected<void, std::string> NullBackend::native_prepare(const native::NativeScene&) {
    return std::unexpected(std::string("this backend has no native renderer"));
}

}  // namespace qv::glide
