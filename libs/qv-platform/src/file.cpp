/*
 * Moves and destruction for File: a move hands the handle over and marks the source closed, so
 * only the new owner closes it.
 */
#include "file.hpp"

namespace qv::platform {

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // Closes the handle held here first; overwriting it without closing would leak it.
        close();
        handle_ = other.handle_;
        other.handle_ = kClosed;
    }
    return *this;
}

File::~File() { close(); }

}  // namespace qv::platform
