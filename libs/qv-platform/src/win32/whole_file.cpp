// Whole files in and out on Windows.
#include "whole_file.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "file.hpp"
#include "files.hpp"
#include "win32/win32.hpp"

namespace qv::platform {

namespace {

// The most bytes one ReadFile or WriteFile call is asked for.
constexpr DWORD kWholeFileChunk = DWORD{1} << 30;

// Closes a handle when it goes.
struct OwnedHandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~OwnedHandle() { close(); }
    void close() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

EntryKind kind_of_handle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    switch (::GetFileType(h)) {
        case FILE_TYPE_DISK:
            if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                return EntryKind::folder;
            return EntryKind::file;
        case FILE_TYPE_CHAR: return EntryKind::device;
        case FILE_TYPE_PIPE: return EntryKind::pipe;
        default: return EntryKind::other;
    }
}

// What is at a path that exists (links followed): opened without access rights, folders too.
// Missing when it cannot be opened.
EntryKind kind_at(const std::filesystem::path& path) {
    OwnedHandle h{::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) return EntryKind::missing;
    return kind_of_handle(h.h);
}

// The new file being written, for the console handler of remove_new_file_when_interrupted: its
// name is copied in before `have_new_file` is set, and the handler reads it only when that is set.
std::atomic<bool> tracking_new_file{false};
std::atomic<bool> have_new_file{false};
wchar_t new_file_name[32768];

void note_new_file(const std::filesystem::path& p) {
    if (!tracking_new_file.load()) return;
    const std::wstring& name = p.native();
    if (name.size() >= std::size(new_file_name)) return;
    std::memcpy(new_file_name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    have_new_file.store(true);
}

void forget_new_file() { have_new_file.store(false); }

// Runs on a thread of its own while the writer goes on: the new file was opened with
// FILE_SHARE_DELETE, so it can be removed (it goes when its last handle closes, at the latest
// as the process ends). FALSE hands the event on to the system's handler, which ends the process.
BOOL WINAPI remove_new_file_and_end(DWORD) {
    if (have_new_file.load()) ::DeleteFileW(new_file_name);
    return FALSE;
}

}  // namespace

void remove_new_file_when_interrupted() {
    tracking_new_file.store(true);
    ::SetConsoleCtrlHandler(remove_new_file_and_end, TRUE);
}

std::expected<std::vector<uint8_t>, std::string> read_whole_file(const std::filesystem::path& path, uint64_t limit) {
    namespace wf = whole_file_detail;
    const std::string shown = wf::shown_path(path, path);
    auto refuse = [&](std::string_view why) { return std::unexpected(fmt::format("cannot read {}: {}", shown, why)); };
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return refuse(fmt::format("it is {}, not a file", wf::kind_words(EntryKind::folder)));
    OwnedHandle h{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) return refuse(win32::last_error_text());
    if (const EntryKind kind = kind_of_handle(h.h); kind != EntryKind::file)
        return refuse(fmt::format("it is {}, not a file", wf::kind_words(kind)));
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(h.h, &length)) return refuse(win32::last_error_text());
    const auto read_some = [file = h.h](std::span<uint8_t> out) -> std::expected<size_t, std::string> {
        DWORD done = 0;
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(out.size(), kWholeFileChunk));
        if (!::ReadFile(file, out.data(), ask, &done, nullptr)) return std::unexpected(win32::last_error_text());
        return size_t{done};
    };
    return wf::read_all(static_cast<uint64_t>(length.QuadPart), limit, shown, read_some);
}

namespace {

// How the whole new file takes the target's name.
enum class Finish : uint8_t { replace, only_where_nothing_is };

// The move of the whole new file to the target's name: 0, or the system's error code.
DWORD move_new_file(const std::filesystem::path& from, const std::filesystem::path& to, Finish finish) {
    if (finish == Finish::replace) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
        return ::GetLastError();
    }
    const auto moved = rename_no_replace(from, to);
    if (moved) return 0;
    // Whatever the system said, a name that is taken is reported as such.
    return moved.error().taken ? ERROR_ALREADY_EXISTS : static_cast<DWORD>(moved.error().code);
}

// Writes `bytes` to a new file beside `target` and moves it to the target's name when whole.
std::expected<void, std::string> write_through_new_file(const std::filesystem::path& target, const std::string& shown,
                                                        std::span<const uint8_t> bytes, Finish finish) {
    namespace wf = whole_file_detail;
    auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("cannot write {}: {}", shown, why)); };
    // The new file, under a name nobody else holds.
    std::filesystem::path temporary;
    OwnedHandle h;
    for (int tries = 0; h.h == INVALID_HANDLE_VALUE; ++tries) {
        temporary = wf::temporary_name(target, wf::temporary_number(::GetCurrentProcessId()));
        h.h = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h.h == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) && tries < 100) continue;
            if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)
                return std::unexpected(wf::folder_not_writable(shown, target.parent_path(), win32::error_text(error)));
            return fail(win32::error_text(error));
        }
    }
    note_new_file(temporary);
    auto remove_new_file = [&] {
        h.close();
        ::DeleteFileW(temporary.c_str());
        forget_new_file();
    };
    auto abandon = [&](DWORD error) {
        remove_new_file();
        return fail(win32::error_text(error));
    };
    for (size_t at = 0; at < bytes.size();) {
        DWORD done = 0;
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, kWholeFileChunk));
        if (!::WriteFile(h.h, bytes.data() + at, ask, &done, nullptr)) return abandon(::GetLastError());
        if (done == 0) return abandon(ERROR_DISK_FULL);
        at += done;
    }
    if (!::FlushFileBuffers(h.h)) return abandon(::GetLastError());
    if (!::CloseHandle(h.h)) {
        h.h = INVALID_HANDLE_VALUE;
        return abandon(::GetLastError());
    }
    h.h = INVALID_HANDLE_VALUE;
    // Another program that holds the new file or the target for a moment refuses the move: it is
    // tried again a few times, and the last try's failure is reported.
    for (int attempt = 1;; ++attempt) {
        const DWORD error = move_new_file(temporary, target, finish);
        if (error == 0) break;
        if (error == ERROR_ALREADY_EXISTS && finish == Finish::only_where_nothing_is) {
            remove_new_file();
            return std::unexpected(wf::name_taken(shown));
        }
        if (attempt == wf::kMoveAttempts || !wf::held_by_another_program(error)) return abandon(error);
        ::Sleep(wf::kMovePauseMilliseconds);
    }
    forget_new_file();
    return {};
}

}  // namespace

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    namespace wf = whole_file_detail;
    // A link (or junction) is followed to the file it leads to; a link that leads nowhere would
    // be replaced rather than written through, so it is refused.
    std::filesystem::path target = path;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        const auto final = final_path(path);
        if (!final) {
            return std::unexpected(
                fmt::format("cannot write {}: it is a link to nothing that can be opened", wf::shown_path(path, path)));
        }
        target = *final;
    }
    const std::string shown = wf::shown_path(path, target);
    const EntryKind kind = kind_at(target);
    if (kind != EntryKind::file && kind != EntryKind::missing)
        return std::unexpected(fmt::format("cannot write {}: it is {}, not a file", shown, wf::kind_words(kind)));
    if (kind == EntryKind::file) {
        const DWORD target_attributes = ::GetFileAttributesW(target.c_str());
        if (target_attributes != INVALID_FILE_ATTRIBUTES && (target_attributes & FILE_ATTRIBUTE_READONLY))
            return std::unexpected(wf::read_only_target(shown));
    }
    return write_through_new_file(target, shown, bytes, Finish::replace);
}

std::expected<void, std::string> write_new_whole_file(const std::filesystem::path& path,
                                                      std::span<const uint8_t> bytes) {
    namespace wf = whole_file_detail;
    const std::string shown = wf::shown_path(path, path);
    // Whatever is there, a link too (its own attributes: it is not followed), is left alone.
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return std::unexpected(wf::name_taken(shown));
    return write_through_new_file(path, shown, bytes, Finish::only_where_nothing_is);
}

}  // namespace qv::platform
