// Splits the input at NUL bytes into arguments and reads them as a command line. The folder of
// --dump-frames is created for real, so its value is kept inside a scratch folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "driver.hpp"

namespace {

// A folder of this run, removed at exit.
struct Scratch {
    std::filesystem::path path;
    Scratch() {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path = std::filesystem::temp_directory_path() / ("qv-fuzz-cli-" + std::to_string(stamp));
        std::filesystem::create_directories(path);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const std::filesystem::path& scratch() {
    static const Scratch s;
    return s.path;
}

void seeds(std::vector<std::vector<uint8_t>>& out) {
    using namespace std::string_view_literals;
    for (std::string_view t : {
             "--exe\0START0\\TOMBRIX.EXE\0--log\0debug"sv,
             "--seconds\0" "2.5\0--fullscreen\0--vis-editor"sv,
             "--aspect\0WIDE\0--filter\0bilinear\0--input\0controller"sv,
             "--keys\0--fullscreen\0--pad\0x"sv,
             "--dump-frames\0shots,+5"sv,
             "--data\0a\0--data\0b\0--disc\0c"sv,
             "--seconds\0nan"sv,
         })
        out.emplace_back(t.begin(), t.end());
}
qv::fuzz::Seeds seeds_{seeds};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    // Keep created folders in the scratch folder: only a plain name is allowed after the option.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--dump-frames") continue;
        std::string& v = args[i + 1];
        std::string safe;
        for (char c : v)
            safe += (c == '/' || c == '\\' || c == '.' || c == ':') ? '_' : c;
        v = (scratch() / "d").string() + "/" + safe.substr(0, 40);
    }
    (void)qv::cli::parse(args, scratch());
    std::error_code ec;
    std::filesystem::remove_all(scratch() / "d", ec);
    (void)qv::cli::parse_dump_frames(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
