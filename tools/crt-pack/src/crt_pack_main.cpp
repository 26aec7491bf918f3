// crt-pack OUT.pak: writes the test pack of our own shaders to OUT.pak. On Windows the shaders are
// compiled with D3DCompile; elsewhere (or where the compiler refuses an entry point) the code is
// placeholder bytes that only the program's pack reader and chain planner will see.
//
// The pack is written to a new file beside OUT.pak and renamed over it only when whole: a failed
// write leaves an existing OUT.pak as it was, and an interruption by Ctrl-C, SIGTERM or SIGHUP
// removes the new file (the command then ends by that signal). A symbolic link at OUT.pak is written through (its
// target gets the pack; the link stays); a folder, device or pipe there is refused and left.
//
// Exit status: 0 written (or the usage asked for with -h or --help); 1 the file cannot be written
// (the message names it and gives the reason), or on Windows the compiler refused an entry
// point; 2 a usage error (an argument that begins with "-" and is no option, or not exactly one
// file). Nothing is written unless the arguments are right.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "crtpack.hpp"
#include "whole_file.hpp"

namespace {

constexpr const char* kUsage =
    "usage: crt-pack OUT.pak\n"
    "  writes the test pack of the project's own CRT shaders to OUT.pak\n"
    "  -h, --help   show this text\n";

bool g_refused = false;

std::vector<std::uint8_t> compile(std::string_view source, std::string_view entry, std::string_view target) {
#ifdef _WIN32
    auto code = qv::crtpack::d3d_compile(source, entry, target);
    if (code.empty()) g_refused = true;
    return code;
#else
    (void)source, (void)entry, (void)target;
    return {};
#endif
}

int usage_error(const std::string& why) {
    std::fprintf(stderr, "crt-pack: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out_path = nullptr;
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // A file name that begins with "-" is taken for a mistyped option: "./-name" writes it.
        if (a.starts_with('-')) return usage_error("unknown option " + std::string(a));
        out_path = argv[i];
        ++files;
    }
    if (files != 1) return usage_error("expected one output file");

#ifdef SIGXFSZ
    // A file-size limit makes the write fail (and the new file be removed) rather than end the
    // program with the new file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    // An interruption while the pack is written removes the new file rather than leave it.
    qv::platform::remove_new_file_when_interrupted();
    const auto written = qv::crtpack::write(qv::crtpack::test_pack(compile));
    if (auto w = qv::platform::write_whole_file(out_path, written.bytes); !w) {
        std::fprintf(stderr, "crt-pack: %s\n", w.error().c_str());
        return 1;
    }
    return g_refused ? 1 : 0;
}
