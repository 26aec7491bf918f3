// qv-game-run: runs the synthetic game once through runtime::run, as the program's main would,
// for tests that need a fresh process (deterministic addresses, the fatal report, exit codes).
//
//   qv-game-run [--disc] [--normal] [--level N] [--occupy-image-address] [--reserve-dos-memory]
//               [--stop-at-frame N] [--env TEXT]...
//               DATA
//
// DATA is the data folder (logs/runtime.log, the guest's drive C:). Prints "status N" or
// "error TEXT" and ends with the status's low 8 bits, or 1 when the run failed; the fatal
// report ends it with 3. With --stop-at-frame the run ends after that buffer swap as at the
// run-time limit (exit code 0, nothing printed).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "backend/render_backend.hpp"
#include "harness.hpp"
#include "memory.hpp"
#include "guest/runtime.hpp"

namespace {

// Asks for the run's stop at the given buffer swap; the swap's end ends the run as the run-time
// limit does.
class StoppingBackend final : public qv::glide::NullBackend {
public:
    explicit StoppingBackend(uint64_t frame) : frame_(frame) {}
    void end_frame(uint32_t) override {
        if (++frames_ == frame_) qv::runtime::request_stop();
    }

private:
    uint64_t frame_ = 0, frames_ = 0;
};

[[noreturn]] void usage() {
    std::fputs("usage: qv-game-run [--disc] [--normal] [--level N] [--occupy-image-address] "
               "[--reserve-dos-memory] [--stop-at-frame N] [--env TEXT]... DATA\n",
               stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    qv::game::GameRunConfig config;
    std::string data;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--disc") {
            config.source = qv::game::Source::Disc;
        } else if (a == "--normal") {
            config.deterministic = false;
        } else if (a == "--level" && i + 1 < argc) {
            config.log_level = static_cast<uint8_t>(std::atoi(argv[++i]));
        } else if (a == "--occupy-image-address") {
            config.occupy_image_address = true;
        } else if (a == "--reserve-dos-memory") {
            config.reserve_dos_memory = true;
        } else if (a == "--stop-at-frame" && i + 1 < argc) {
            config.stop_at_frame = std::strtoull(argv[++i], nullptr, 10);
            config.backend = std::make_shared<StoppingBackend>(*config.stop_at_frame);
        } else if (a == "--env" && i + 1 < argc) {
            config.extra_environment.emplace_back(argv[++i]);
        } else if (!a.starts_with("--") && data.empty()) {
            data = a;
        } else {
            usage();
        }
    }
    if (data.empty()) usage();

    if (config.occupy_image_address) {
        qv::platform::MemoryRequest request;
        request.address = 0x30000000;
        request.size = 0x10000;
        request.commit = false;
        if (auto r = qv::platform::allocate(request); !r) {
            std::printf("error %s\n", r.error().c_str());
            std::fflush(stdout);
            qv::runtime::exit_process(1);
        }
    }

    const auto run = qv::game::run_in_process(config, data);
    if (run.status) {
        std::printf("status %u\n", static_cast<unsigned>(*run.status));
    } else {
        std::printf("error %s\n", run.error.c_str());
    }
    std::fflush(stdout);
    // The timer thread may still run: end the process as the program does, without unwinding.
    qv::runtime::exit_process(run.status ? (*run.status & 0xFF) : 1);
}
