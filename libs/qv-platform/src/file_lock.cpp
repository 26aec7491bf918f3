/*
 * Moves and destruction for FileLock: a move hands the held handle over and leaves the source
 * holding none, so each lock is released once.
 */
#include "file_lock.hpp"

namespace qv::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Lets go of any lock held here before taking the other's.
        release();
        handle_ = other.handle_;
        other.handle_ = kNone;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace qv::platform
