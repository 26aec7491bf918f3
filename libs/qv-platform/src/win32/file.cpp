// Host files on Windows.
#include "file.hpp"

#include "win32/win32.hpp"

namespace qv::platform {

namespace {

// The File keeps its handle as an intptr_t; this turns it back into a Windows HANDLE for each
// system call.
HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The message is the path in UTF-8, a colon, then the last Windows error text. Call it right after
// the failing call, before anything else can overwrite GetLastError.
std::string failure(const std::filesystem::path& path) {
    return win32::to_utf8(path.wstring()) + ": " + win32::last_error_text();
}

}  // namespace

void File::close() noexcept {
    // kClosed marks a File with no handle, so a second close does nothing.
    if (handle_ != kClosed) CloseHandle(as_handle(handle_));
    handle_ = kClosed;
}

std::expected<File, std::string> File::open(const std::filesystem::path& path, FileAccess access) {
    // Only FileAccess::read gets read-only rights; every other access value opens for reading and
    // writing.
    const DWORD rights = access == FileAccess::read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // Sharing read, write and delete lets other handles use, rename or remove the file while it is
    // open. OPEN_EXISTING makes a missing file an error instead of creating it.
    HANDLE h = CreateFileW(path.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(failure(path));
    return File(reinterpret_cast<intptr_t>(h));
}

std::expected<File, std::string> File::create(const std::filesystem::path& path) {
    // CREATE_ALWAYS makes a new file, or cuts an existing one to zero length.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(failure(path));
    return File(reinterpret_cast<intptr_t>(h));
}

std::expected<uint32_t, std::string> File::read(std::span<uint8_t> out) {
    DWORD done = 0;
    // The span size is cast to DWORD. done may be smaller than out.size(); at the end of a file,
    // ReadFile succeeds with zero.
    if (!ReadFile(as_handle(handle_), out.data(), static_cast<DWORD>(out.size()), &done, nullptr)) {
        return std::unexpected(win32::last_error_text());
    }
    return done;
}

std::expected<uint32_t, std::string> File::write(std::span<const uint8_t> bytes) {
    DWORD done = 0;
    // As with read, done can be less than bytes.size(), so the count is returned rather than
    // assumed.
    if (!WriteFile(as_handle(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr)) {
        return std::unexpected(win32::last_error_text());
    }
    return done;
}

std::expected<uint64_t, std::string> File::seek(int64_t offset, SeekOrigin origin) {
    // Any origin other than start or current seeks from the end.
    const DWORD method = origin == SeekOrigin::start ? FILE_BEGIN : origin == SeekOrigin::current ? FILE_CURRENT
                                                                                                  : FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    LARGE_INTEGER at;
    // at receives the new absolute position. For example, seek(-4, end) on a 10-byte file returns
    // 6.
    if (!SetFilePointerEx(as_handle(handle_), distance, &at, method)) return std::unexpected(win32::last_error_text());
    return static_cast<uint64_t>(at.QuadPart);
}

std::expected<void, std::string> File::truncate_here() {
    // The file is cut or extended at the current file pointer, so a seek normally comes first.
    if (!SetEndOfFile(as_handle(handle_))) return std::unexpected(win32::last_error_text());
    return {};
}

std::expected<File, std::string> File::duplicate() const {
    HANDLE process = GetCurrentProcess();
    HANDLE copy = nullptr;
    // The new handle has the same rights and is not inheritable. It refers to the same open file,
    // so both share one file pointer.
    if (!DuplicateHandle(process, as_handle(handle_), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return std::unexpected(win32::last_error_text());
    }
    return File(reinterpret_cast<intptr_t>(copy));
}

// MOVEFILE_COPY_ALLOWED lets the move cross volumes by copying and then deleting the source.
std::expected<void, RenameRefusal> rename_no_replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target is refused.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED)) return {};
    // The code is read at once, before other calls can replace it. Either of the two "exists"
    // codes marks the refusal as caused by an existing target.
    const DWORD error = GetLastError();
    return std::unexpected(
        RenameRefusal{error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS, error, win32::error_text(error)});
}

}  // namespace qv::platform
