// Brakmoor runner: the program's entry. For now it reads the command line, opens the log in
// the data folder, reads the settings, starts sound and the controllers and runs the game named
// by --disc on the guest machine; the window, the rest of the settings and the game locator
// join start-up as they arrive.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.hpp"
#include "clock.hpp"
#include "display_setup.hpp"
#include "game_installer.hpp"
#include "guest/log.hpp"
#include "guest/runtime.hpp"
#include "input_thread.hpp"
#include "output.hpp"
#include "patch_options.hpp"
#include "process.hpp"
#include "settings.hpp"
#include "sound_settings.hpp"
#include "sound/joystick.hpp"
#include "sound/rumble_telemetry.hpp"
#include "thread.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

namespace fs = std::filesystem;

std::expected<std::vector<std::string>, std::string> arguments([[maybe_unused]] int argc,
                                                                [[maybe_unused]] char** argv) {
#if defined(_WIN32)
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return std::unexpected(std::string("cannot read the command line"));
    std::vector<std::u16string> args;
    for (int i = 1; i < count; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(wide[i]));
    LocalFree(wide);
    return qv::cli::utf8_args(args);
#else
    return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

fs::path program_folder(char** argv) {
    std::error_code ec;
    auto self = fs::weakly_canonical(fs::path(argv[0]), ec);
    return ec ? fs::current_path() : self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    auto args = arguments(argc, argv);
    if (!args) {
        std::fprintf(stderr, "%s\n", args.error().c_str());
        return 2;
    }
    auto cli = qv::cli::parse(*args, program_folder(argv) / "data");
    if (!cli) {
        std::fprintf(stderr, "%s\n", cli.error().c_str());
        return 2;
    }

    qv::log::open(cli->data / "logs" / "runtime.log", cli->log_level);
    if (!cli->disc) {
        qv::log::info("no game: nothing to run");
        qv::log::flush();
        return 1;
    }
    qv::runtime::set_deterministic(qv::platform::environment_variable("QV_DETERMINISTIC").has_value());

    qv::installer::register_release_builds();
    // The player's settings (settings.ini in the data folder, made with the defaults when missing).
    const auto settings_path = cli->data / "settings.ini";
    const auto loaded = qv::settings::load(settings_path);
    for (const auto& warning : loaded.warnings) qv::log::warn("{}: {}", qv::settings::path_text(settings_path), warning);
    // Sound and the controllers: the "audio" thread, then the "input" thread feeding the game's
    // joystick (the keyboard alone drives it in controller mode; the key filter joins later).
    qv::runtime::RunOptions options;
    options.audio = qv::audio::start([] { qv::platform::set_current_thread_name("audio"); });
    qv::sound_settings::apply_audio(loaded.settings.audio, options.audio);
    {
        qv::input::InputThreadConfig input;
        if (cli->pad) {
            auto script = qv::input::parse_pad_script(*cli->pad);
            if (!script) {
                std::fprintf(stderr, "--pad: %s\n", script.error().c_str());
                return 2;
            }
            input.pad_script = std::move(*script);
        }
        input.controller_mode =
            input.pad_script || qv::input::first_connected_pad(qv::input::system_controllers()).has_value();
        input.rumble_controller_mode = input.controller_mode;
        qv::input::InputCallbacks callbacks;
        callbacks.joystick = [](const qv::input::JoystickReport& report, bool present) {
            qv::joystick::set_state(qv::joystick::state(), report, present);
        };
        callbacks.log = [](std::string_view text) { qv::log::info("input: {}", text); };
        qv::input::spawn(
            std::move(input), std::move(callbacks), [] { qv::platform::set_current_thread_name("input"); },
            [](uint64_t ns) {
                thread_local qv::platform::Sleeper sleeper;  // a high-resolution timer where there is one
                sleeper.sleep_for(ns);
            });
    }
    options.game = *cli->disc;
    options.c_drive = cli->data / "C";
    options.executable = cli->exe;
    options.logs_folder = cli->data / "logs";
    options.run_limit = qv::cli::run_limit(cli->seconds);
    // The game patches' options: race conditions (QV_CONDITION first), detail level, unlocked
    // content and the draw distance.
    const auto condition_env = qv::platform::environment_variable("QV_CONDITION");
    qv::patch_options::apply_start(loaded.settings, condition_env ? std::optional<std::string_view>(*condition_env)
                                                                  : std::nullopt);
    options.unlock_all = loaded.settings.gameplay.unlock_all;
    options.draw_distance_percent = 300;
    auto display = qv::display_setup::offscreen_display(qv::platform::environment_variable("QV_OFFSCREEN_DISPLAY"), *cli);
    if (!display) {
        qv::log::error("cannot initialise Direct3D 11: {}", display.error());
        qv::log::flush();
        return 1;
    }
    options.backend = std::move(*display);

    auto status = qv::runtime::run(std::move(options));
    qv::rumble::stop_all();
    if (!status) {
        qv::log::error("{}", status.error());
        qv::log::flush();
        return 1;
    }
    qv::log::info("game exited with status {}", *status);
    qv::log::flush();
    return static_cast<int>(*status & 0xFF);
}
