// Host file-system questions that the standard library cannot answer the same way on both
// systems: where a path really leads once every symbolic link, junction and mount-point
// redirection on its way has been followed, and whether a directory entry is present at all
// (a link whose target is gone counts as present).
//
// Windows: CreateFileW with FILE_FLAG_BACKUP_SEMANTICS and GetFinalPathNameByHandleW,
// GetFileAttributesW. Linux: realpath, lstat.
#pragma once

#include <filesystem>
#include <optional>

namespace qv::platform {

// The absolute path of an existing file or folder with every link followed and "." and ".."
// removed; nothing when it does not exist, is a dangling link or cannot be opened. Windows
// removes ".." from the text before it looks ("A\missing\.." is "A"); Linux looks at every
// component.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path);

// Whether there is a directory entry at the path, without following a final link.
bool entry_exists(const std::filesystem::path& path);

// Whether `inner` equals `outer` or lies below it, comparing whole components of two paths
// made by final_path.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace qv::platform
