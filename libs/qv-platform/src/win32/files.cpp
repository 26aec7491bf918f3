// Host file-system questions on Windows: GetFinalPathNameByHandleW and GetFileAttributesW.
#include "files.hpp"

#include <string>
#include <vector>

#include "win32/win32.hpp"

namespace qv::platform {

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    // No access rights are needed to ask for the name; backup semantics open folders too.
    HANDLE handle = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<wchar_t> buffer(512);
    DWORD n = 0;
    for (;;) {
        n = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0 || n < buffer.size()) break;
        buffer.resize(n + 1);
    }
    ::CloseHandle(handle);
    if (n == 0) return std::nullopt;
    std::wstring text(buffer.data(), n);
    // "\\?\C:\..." and "\\?\UNC\server\share\..." become the ordinary forms.
    if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        text = L"\\\\" + text.substr(8);
    } else if (text.rfind(L"\\\\?\\", 0) == 0) {
        text = text.substr(4);
    }
    return std::filesystem::path(text);
}

bool entry_exists(const std::filesystem::path& path) {
    if (path.empty()) return false;
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace qv::platform
