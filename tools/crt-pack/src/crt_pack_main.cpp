// crt-pack OUT: writes the test pack of our own shaders to OUT. On Windows the shaders are
// compiled with D3DCompile; elsewhere (or where the compiler refuses an entry point) the code is
// placeholder bytes that only the program's pack reader and chain planner will see. On Windows
// the exit status is 1 when the compiler refused an entry point.
#include <cstdio>
#include <fstream>

#include "crtpack.hpp"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: crt-pack OUT.pak\n");
        return 2;
    }
    auto w = qv::crtpack::write(qv::crtpack::test_pack(compile));
    std::ofstream f(argv[1], std::ios::binary);
    f.write(reinterpret_cast<const char*>(w.bytes.data()), static_cast<std::streamsize>(w.bytes.size()));
    if (!f) {
        std::fprintf(stderr, "crt-pack: cannot write %s\n", argv[1]);
        return 1;
    }
    return g_refused ? 1 : 0;
}
