// crt-pack OUT.pak: writes the test pack of our own shaders to OUT.pak. On Windows the shaders are
// compiled with D3DCompile; elsewhere (or where the compiler refuses an entry point) the code is
// placeholder bytes that only the program's pack reader and chain planner will see.
//
// Exit status: 0 written (or the usage asked for with -h or --help); 1 the file cannot be written,
// or on Windows the compiler refused an entry point; 2 a usage error (an argument that begins with
// "-" and is no option, or not exactly one file). Nothing is written unless the arguments are
// right.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "crtpack.hpp"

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

// The system's reason for the last failed C library call.
std::string reason(int error) { return error != 0 ? std::strerror(error) : "write error"; }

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

    const auto written = qv::crtpack::write(qv::crtpack::test_pack(compile));
    errno = 0;
    std::FILE* f = std::fopen(out_path, "wb");
    if (!f) {
        std::fprintf(stderr, "crt-pack: cannot write %s: %s\n", out_path, reason(errno).c_str());
        return 1;
    }
    const bool complete = std::fwrite(written.bytes.data(), 1, written.bytes.size(), f) == written.bytes.size();
    const int write_error = errno;
    const bool closed = std::fclose(f) == 0;
    if (!complete || !closed) {
        std::fprintf(stderr, "crt-pack: cannot write %s: %s\n", out_path, reason(complete ? errno : write_error).c_str());
        std::remove(out_path);
        return 1;
    }
    return g_refused ? 1 : 0;
}
