// crt-pack OUT: writes the test pack of our own shaders to OUT. On Windows the shaders are
// compiled with D3DCompile; elsewhere (or where the compiler refuses an entry point) the code is
// placeholder bytes that only the program's pack reader and chain planner will see.
#include <cstdio>
#include <fstream>

#include "crtpack.hpp"

#ifdef _WIN32
#include <d3dcompiler.h>
#endif

namespace {

std::vector<std::uint8_t> compile(std::string_view source, std::string_view entry, std::string_view target) {
#ifdef _WIN32
    ID3DBlob* code = nullptr;
    ID3DBlob* errors = nullptr;
    std::string e(entry), t(target);
    HRESULT hr = D3DCompile(source.data(), source.size(), "test_pack.hlsl", nullptr, nullptr, e.c_str(), t.c_str(),
                            D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    std::vector<std::uint8_t> out;
    if (SUCCEEDED(hr) && code) {
        auto* p = static_cast<const std::uint8_t*>(code->GetBufferPointer());
        out.assign(p, p + code->GetBufferSize());
    } else if (errors) {
        std::fprintf(stderr, "crt-pack: %s: %.*s\n", e.c_str(), static_cast<int>(errors->GetBufferSize()),
                     static_cast<const char*>(errors->GetBufferPointer()));
    }
    if (code) code->Release();
    if (errors) errors->Release();
    return out;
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
    return 0;
}
