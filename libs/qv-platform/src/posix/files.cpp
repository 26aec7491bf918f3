// Host file-system questions on Linux: realpath and lstat.
#include "files.hpp"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace qv::platform {

// With a null buffer, realpath allocates the resolved name with malloc; it is copied and then
// freed. Any failure, such as a missing component, gives nullopt.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::filesystem::path result(resolved);
    ::free(resolved);
    return result;
}

// lstat does not follow a final symlink, so a dangling link counts as existing. Any failure,
// permission included, gives false.
bool entry_exists(const std::filesystem::path& path) {
    if (path.empty()) return false;
    struct stat64 st;
    return ::lstat64(path.c_str(), &st) == 0;
}

}  // namespace qv::platform
