// The host's tools for the windows-x64 tests under Wine. The build links this program into
// wine/tools/ once per tool (python3.exe, sox.exe, ...), and cmake/wine-run puts that folder on
// the Windows PATH, so that a test's `sox ...` through cmd.exe finds it and `have_tool` sees it.
//
// Wine starts a Unix program from CreateProcess but gives the caller no process to wait for,
// no exit code and not its standard handles: this program does that part. It reads its own
// command line by Windows rules, turns the drive paths in the arguments (whole or inside one,
// such as `if=C:\...` or a path in a Python program) into the host's paths, and has /bin/sh run
// the tool with its output in files and its exit status written last; it waits for that status,
// copies the output to its own standard output and error, and ends with the tool's code.
// The tool's standard input is empty.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using UnixName = char*(CDECL*)(const WCHAR*);

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "wine-tool: %s\n", message.c_str());
    std::fflush(stderr);
    ::ExitProcess(126);
}

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// The host's path of a Windows path, through Wine's own mapping of the drives.
std::string host_path(const std::wstring& windows) {
    static const auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_name) fail("this is not Wine: wine_get_unix_file_name is missing");
    char* p = unix_name(windows.c_str());
    if (!p) fail("no host path for " + utf8(windows));
    std::string s = p;
    ::HeapFree(::GetProcessHeap(), 0, p);
    return s;
}

bool is_drive_path_at(const std::wstring& s, size_t i) {
    return i + 2 < s.size() && iswalpha(s[i]) && s[i + 1] == L':' && (s[i + 2] == L'\\' || s[i + 2] == L'/') &&
           (i == 0 || !iswalnum(s[i - 1]));
}

// An argument with its drive paths mapped: the whole argument when it is one path (spaces and
// all), else each path found inside it, up to a character that no path of the tests holds. A
// path from the root of the current drive is mapped when it holds a backslash (a host path that
// the test program extended, "/work/build/fixtures\prog.elf"); one without ("/", an option)
// is left as it is.
std::string host_argument(const std::wstring& arg) {
    if (is_drive_path_at(arg, 0)) return host_path(arg);
    if (!arg.empty() && (arg[0] == L'/' || arg[0] == L'\\') && arg.find(L'\\') != std::wstring::npos)
        return host_path(arg);
    static const std::wstring stops = L" \t\r\n\"'<>|*?,;()[]{}";
    std::string out;
    size_t done = 0;
    for (size_t i = 0; i < arg.size(); ++i) {
        if (!is_drive_path_at(arg, i)) continue;
        size_t end = i;
        while (end < arg.size() && stops.find(arg[end]) == std::wstring::npos) ++end;
        out += utf8(arg.substr(done, i - done)) + host_path(arg.substr(i, end - i));
        done = end;
        i = end - 1;
    }
    return out + utf8(arg.substr(done));
}

std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::wstring own_name() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    std::wstring name = path.substr(slash == std::wstring::npos ? 0 : slash + 1);
    if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) name.resize(name.size() - 4);
    return name;
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void copy_to(const std::wstring& from, DWORD which) {
    const HANDLE out = ::GetStdHandle(which);
    const HANDLE in = ::CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return;
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        if (out == nullptr || out == INVALID_HANDLE_VALUE) continue;
        DWORD written = 0;
        for (DWORD at = 0; at < n; at += written)
            if (!::WriteFile(out, buffer + at, n - at, &written, nullptr) || written == 0) break;
    }
    ::CloseHandle(in);
}

}  // namespace

int main() {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) fail("cannot read the command line");
    const std::string tool = utf8(own_name());

    // The files of this run, in the temporary folder.
    std::wstring temp(MAX_PATH + 1, L'\0');
    temp.resize(::GetTempPathW(DWORD(temp.size()), temp.data()));
    const std::wstring base = temp + L"qv-wine-tool-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(::GetTickCount64());
    const std::wstring script = base + L".sh", out = base + L".out", err = base + L".err", status = base + L".status",
                       started = base + L".started";

    // The script says that it runs, then runs the tool with the system's own programs first on
    // PATH (its python3 is the one with Pillow), then writes the tool's status.
    std::string text = ": >" + sh_quote(host_path(started)) + "\n";
    text += "export PATH=/usr/bin:/bin:/usr/sbin:/sbin:$PATH\n";
    text += sh_quote(tool);
    for (int i = 1; i < argc; ++i) text += " " + sh_quote(host_argument(argv[i]));
    text += " </dev/null >" + sh_quote(host_path(out)) + " 2>" + sh_quote(host_path(err)) + "\n";
    const std::string status_host = host_path(status);
    text += "echo $? >" + sh_quote(status_host + ".tmp") + " && mv " + sh_quote(status_host + ".tmp") + " " +
            sh_quote(status_host) + "\n";
    {
        const HANDLE h = ::CreateFileW(script.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        if (h == INVALID_HANDLE_VALUE || !::WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr) ||
            written != text.size())
            fail("cannot write " + utf8(script));
        ::CloseHandle(h);
    }

    // Wine runs a Unix program from CreateProcess, on its own: no handle comes back.
    std::wstring command = L"/bin/sh ";
    for (wchar_t c : host_path(script)) command += c;  // ASCII paths: the temporary folder's
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    bool launched = false;
    for (int attempt = 0; attempt < 2 && !launched; ++attempt)
        launched = ::CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    &si, &pi);
    if (!launched) fail("cannot start /bin/sh for " + tool + " (error " + std::to_string(::GetLastError()) + ")");
    if (pi.hProcess) ::CloseHandle(pi.hProcess);
    if (pi.hThread) ::CloseHandle(pi.hThread);

    // The shell says first that it runs (a minute is plenty), and writes the status file when the
    // tool has ended (the test's time limit bounds that wait).
    const ULONGLONG start_deadline = ::GetTickCount64() + 60000;
    while (!exists(started) && !exists(status)) {
        if (::GetTickCount64() > start_deadline) fail("/bin/sh did not start for " + tool);
        ::Sleep(2);
    }
    while (!exists(status)) ::Sleep(2);
    int code = 126;
    {
        FILE* f = _wfopen(status.c_str(), L"r");
        if (!f || std::fscanf(f, "%d", &code) != 1) fail("no exit status from " + tool);
        std::fclose(f);
    }
    copy_to(out, STD_OUTPUT_HANDLE);
    copy_to(err, STD_ERROR_HANDLE);
    for (const auto& f : {script, out, err, status, started}) ::DeleteFileW(f.c_str());
    return code;
}
