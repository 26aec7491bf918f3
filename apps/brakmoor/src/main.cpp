// Brakmoor runner: the program's entry. Start-up runs on the main thread in one fixed order
// (the numbered steps below), then hands the game to runtime::run and ends with its status.
//
// On Windows the program first relaunches itself as the game process (relaunch.hpp). On Linux
// the same start-up runs headless: no window and a null drawing backend (or the off-screen
// Direct3D 11 backend of QV_OFFSCREEN_DISPLAY where there is one), sound on the silent clock,
// no controller, and the conventional memory reserved in this process. The Linux build also
// knows the synthetic game's build row (tests/game), so that it runs the synthetic game.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apply.hpp"
#include "animate.hpp"
#include "autopilot.hpp"
#include "cell_lists.hpp"
#include "chase.hpp"
#include "cli.hpp"
#include "clock.hpp"
#include "conditions.hpp"
#include "crt_menu.hpp"
#include "display_settings.hpp"
#include "display_setup.hpp"
#include "game_cfg.hpp"
#include "display_actions.hpp"
#include "game_finder.hpp"
#include "game_installer.hpp"
#include "glide/glide.hpp"
#include "glide/interp.hpp"
#include "glide/pacing.hpp"
#include "glide/subpixel.hpp"
#include "guest/log.hpp"
#include "guest/mem.hpp"
#include "guest/runtime.hpp"
#include "glide/ui2d.hpp"
#include "hardware/events.hpp"
#include "input_thread.hpp"
#include "key_filter.hpp"
#include "keyscript.hpp"
#include "lod.hpp"
#include "menu.hpp"
#include "native_runtime.hpp"
#include "unlock.hpp"
#include "view.hpp"
#include "vismap.hpp"
#include "watchers.hpp"
#include "memory.hpp"
#include "output.hpp"
#include "pack.hpp"
#include "process.hpp"
#include "relaunch.hpp"
#include "settings.hpp"
#include "shared.hpp"
#include "sound/joystick.hpp"
#include "sound/rumble_telemetry.hpp"
#include "sound_settings.hpp"
#include "startup.hpp"
#include "thread.hpp"
#include "window.hpp"

#if defined(QV_SYNTHETIC_GAME)
#include "synthetic_build.hpp"
#endif

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>

#include "native_backend.hpp"
#endif

namespace {

namespace fs = std::filesystem;

// The arguments after the program's name, as UTF-8 (from the wide command line on Windows).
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

// The exit code after the graphics device was lost.
constexpr uint32_t kExitDeviceLost = 4;

// A start-up error before the log exists: standard error and, on Windows, the message box.
int fail_early(const std::string& text, int code) {
    std::fprintf(stderr, "%s\n", text.c_str());
    qv::startup::show_error(text);
    return code;
}

// A start-up error after the log was opened: the log line (ERROR also reaches standard error)
// and, on Windows, the message box.
int fail(const std::string& text, int code) {
    qv::log::error("{}", text);
    qv::log::flush();
    qv::startup::show_error(text);
    return code;
}

std::optional<std::string> env(std::string_view name) { return qv::platform::environment_variable(name); }

// Where the key filter's keys go: the game's keyboard queue, the race camera the game shows, the
// autopilot and the log.
class ProgramSinks final : public qv::key_filter::Sinks {
public:
    void push_to_game(uint8_t byte) override { qv::events::push_scancode(byte); }
    std::optional<uint8_t> race_camera_key() override { return qv::runtime::race_camera_active(); }
    bool toggle_autopilot() override { return qv::autopilot::toggle(); }
    void log_info(std::string_view text) override { qv::log::info("{}", text); }
};

// The CRT stage's compare key for the key filter: held down, the picture shows without the CRT.
class ProgramCrtHold final : public qv::key_filter::CrtHold {
public:
    explicit ProgramCrtHold(std::shared_ptr<qv::config::CrtShared> crt) : crt_(std::move(crt)) {}
    Key hold_key() override {
        const std::lock_guard lock(crt_->config_mutex);
        return {qv::config::hold_scancode(crt_->config.hold_key), crt_->config.active};
    }
    void set_held(bool held) override { crt_->hold.store(held); }

private:
    std::shared_ptr<qv::config::CrtShared> crt_;
};

// The settings menu's effects on the running game: the switches the game's thread reads every
// frame and the window's mode.
class ProgramEffects final : public qv::menu::Effects {
public:
    explicit ProgramEffects(std::optional<qv::d3d::WindowHandle> window) : window_(std::move(window)) {}
    void post_fullscreen(uint32_t mode) override {
        if (window_) qv::window::post_fullscreen(*window_, mode);
    }
    void set_wide_menus(bool on) override { qv::view::set_wide_menus(on); }
    void set_precise_geometry(bool on) override { qv::subpixel::set_precise_geometry(on); }
    void set_interpolate(bool on) override { qv::interp::set_enabled(on ? 1 : 0); }
    void set_fps_cap(uint32_t fps) override { qv::interp::set_fps_cap(fps); }
    void set_simulation_rate(uint32_t steps) override { qv::pacing::set_simulation_rate(steps); }
    void set_highest_detail(bool on) override { qv::lod::set_highest_detail(on); }
    void set_visibility_mode(uint8_t mode) override { qv::visibility::set_mode(mode); }
    void set_native_renderer(bool on) override { qv::frame::set_native_renderer(on); }
    void set_camera_collision(bool on) override { qv::camera::set_collision(on); }
    void set_unlock_all(bool on) override { qv::unlock::set_enabled(on); }
    void set_conditions(uint8_t condition) override { qv::conditions::set_setting(condition); }
    void set_autopilot(bool on) override { qv::autopilot::set_enabled(on); }

private:
    std::optional<qv::d3d::WindowHandle> window_;
};

// The shared display configuration from the backend's options (what the settings menu changes
// while the game runs).
std::shared_ptr<qv::d3d::DisplayConfig> new_display_config(const qv::d3d::BackendOptions& o) {
    auto config = std::make_shared<qv::d3d::DisplayConfig>();
    config->exclusive_mode.store(qv::d3d::pack_display_mode(o.exclusive_mode));
    config->render_scale.store(o.render_scale);
    config->filter.store(o.texture_filter);
    config->vsync.store(o.vsync ? 1 : 0);
    config->aspect.store(o.aspect);
    config->depth_buffer.store(o.depth_buffer ? 1 : 0);
    config->show_fps.store(o.show_fps ? 1 : 0);
    return config;
}

#if !defined(_WIN32)
// No launcher on Linux: this process runs the game, with its conventional memory reserved
// before anything else can take it.
void reserve_conventional_memory() {
    qv::platform::MemoryRequest request;
    request.address = qv::relaunch::kDosMemory;
    request.size = qv::relaunch::kDosMemorySize;
    request.commit = false;
    if (auto r = qv::platform::allocate(request); !r)
        std::fprintf(stderr, "note: conventional memory region not available: %s\n", r.error().c_str());
}
#endif

}  // namespace

int run_program(int argc, char** argv) {
    // 1. Relaunch as the game process (Windows); the conventional memory here (Linux).
#if defined(_WIN32)
    if (const auto code = qv::relaunch::launch_game_process()) return *code;
#else
    reserve_conventional_memory();
#endif

    // 2. The command line; the program's folder from its own path.
    const fs::path program = qv::startup::program_folder(qv::platform::executable_path());
    auto args = arguments(argc, argv);
    if (!args) return fail_early(args.error(), 2);
    auto cli = qv::cli::parse(*args, program / "data");
    if (!cli) return fail_early(cli.error(), 2);

    // 3. The data folder, held from before anything is written (the log, settings.ini, the C:
    //    drive) until the run ends: a start on a data folder that another run holds is refused
    //    here. On Windows the game process holds it: the process that relaunched itself writes
    //    nothing and lives only as long as this one.
    const auto data_hold = qv::startup::hold_data_folder(cli->data);
    if (data_hold.refusal) return fail_early(*data_hold.refusal, 1);

    //    The log: logs beside the program, else logs in the data folder (also when another run
    //    holds the log beside the program); when neither can be used, no log file (its WARN and
    //    ERROR lines, the first of them saying so, still go to standard error). The run holds the
    //    log it writes.
    const auto log_place = qv::startup::choose_log_folder(program, cli->data);
    if (!log_place.folder.empty()) qv::log::open(log_place.folder / qv::startup::kLogName, cli->log_level);
    if (log_place.fallback_reason) qv::log::warn("{}", qv::startup::log_fallback_line(log_place));
    if (data_hold.warning) qv::log::warn("{}", *data_hold.warning);

    // 4. Settings.
    const fs::path settings_path = cli->data / "settings.ini";
    auto loaded = qv::settings::load(settings_path);
    for (const auto& w : loaded.warnings) qv::log::warn("{}: {}", qv::settings::path_text(settings_path), w);
    auto& settings = loaded.settings;

    // The supported builds: the game's releases (and, in the Linux build, the synthetic game),
    // which locating the game already asks for.
    qv::installer::register_release_builds();
#if defined(QV_SYNTHETIC_GAME)
    if (auto added = qv::synthetic::register_row(); !added) qv::log::warn("synthetic game: {}", added.error());
#endif

    // 5. The game.
    const std::string text_before_locating = qv::settings::to_text(settings);
    const auto game = qv::game_finder::find(
        settings, cli->disc, program, cli->data,
        [](std::string_view digest) { return qv::runtime::supported_build(digest).has_value(); },
        [](const std::string& line) { qv::log::info("{}", line); },
        [](const std::string& line) { qv::log::debug("{}", line); },
        [](const std::string& line) { qv::log::warn("{}", line); });
    if (!game) {
        qv::log::info("no game: nothing to run");
        qv::log::flush();
        // The log is not where a player looks (and on Linux nothing else has told them).
        std::fprintf(stderr, "%s\n", qv::startup::no_game_text(settings_path).c_str());
        return 1;
    }
    qv::log::info("game: {} ({})", game->description, qv::settings::path_text(game->path));

    // 6. settings.ini rewritten when the located game, a migration or a missing key changed it.
    const bool migrated = qv::settings::migrate_controller_defaults(settings);
    const auto rewrite =
        qv::startup::rewrite_settings(settings_path, loaded.keep_file, text_before_locating, settings, migrated);
    if (rewrite.kept) qv::log::warn("{}", *rewrite.kept);
    if (rewrite.warning) qv::log::warn("{}", *rewrite.warning);

    // 7. The pad script.
    qv::input::InputThreadConfig input;
    if (cli->pad) {
        auto script = qv::input::parse_pad_script(*cli->pad);
        if (!script) {
            std::fprintf(stderr, "--pad: %s\n", script.error().c_str());
            qv::startup::show_error("--pad: " + script.error());
            return 2;
        }
        input.pad_script = std::move(*script);
    }

    // 8. The input mode.
    const auto choice = qv::startup::input_choice(cli->input, settings.controls.input, input.pad_script.has_value(), [] {
        return qv::input::first_connected_pad(qv::input::system_controllers()).has_value();
    });
    if (choice.log_text) qv::log::info("input: {}", *choice.log_text);
    input.controller_mode = choice.controller_mode;
    input.rumble_controller_mode = choice.controller_mode;
    input.menu_buttons = settings.controls.menu_buttons;

    // 9. The game's configuration files on the guest C: drive, and the driving keys from the
    //    game's DEFCTRL.CFG.
    const fs::path drive_c = cli->data / "C";
    {
        auto prepared = qv::game_cfg::prepare_game_folder(cli->data, game->path, input.controller_mode,
                                                          [](const std::string& line) { qv::log::info("{}", line); });
        if (!prepared) return fail(fmt::format("cannot prepare the game folder: {}", prepared.error()), 1);
        input.driving_keys = *prepared;
    }

    // 10. Sound: the "audio" thread (on the silent clock where there is no output device).
    const auto audio = qv::audio::start([] { qv::platform::set_current_thread_name("audio"); },
                                        [](std::string_view line) { qv::log::info("{}", line); },
                                        [](std::string_view line) { qv::log::warn("{}", line); });
    qv::sound_settings::apply_audio(settings.audio, audio);

    // 11. The controller mapping.
    input.mapping->mapping = settings.controller;

    // 12. The CRT shader library beside the program (or in the working folder).
    auto crt_pack = qv::pack::open_at_startup(program.empty() ? std::nullopt : std::optional<fs::path>(program));
    qv::log::info("{}", crt_pack.log_line);

    // 13. The CRT state shared by the menu, the key filter and the backend.
    const auto crt = qv::config::new_shared(qv::settings::crt_config(settings), std::move(crt_pack.pack),
                                            std::move(crt_pack.fault));
    qv::crt_menu::set_data_dir(cli->data);
    qv::visedit::set_edits_dir(cli->data);
    if (cli->vis_editor) qv::log::warn("--vis-editor: this build has no visibility editor (feature vis-editor)");

    // 14. The settings menu in its overlay (closed); the key filters' shared state with the one
    //     thread that releases tapped keys.
    auto overlay = std::make_shared<qv::overlay::SettingsOverlay>();
    {
        qv::menu::BuildInputs inputs;
        inputs.display.resolution = qv::display_settings::initial_resolution_choice(settings);
        inputs.display.render_scale = qv::display_settings::initial_render_scale_choice(settings);
        inputs.autopilot_on = qv::autopilot::is_enabled();
        inputs.crt_page = qv::crt_menu::build_page(settings, crt.get());
        overlay->menu = qv::menu::build(settings, std::move(inputs));
    }
    auto keys = std::make_shared<qv::key_filter::Shared>();
    keys->overlay = overlay;
    keys->crt = std::make_shared<ProgramCrtHold>(crt);
    keys->sinks = std::make_shared<ProgramSinks>();
    if (auto taps = qv::key_filter::start_taps(keys); !taps) return fail(taps.error(), 1);
    const auto pad_mapping = input.mapping;

    // 15. The "input" thread.
    {
        qv::input::InputCallbacks callbacks;
        callbacks.key = qv::key_filter::make_filter(keys);
        callbacks.joystick = [](const qv::input::JoystickReport& report, bool present) {
            qv::joystick::set_state(qv::joystick::state(), report, present);
        };
        callbacks.log = [](std::string_view text) { qv::log::info("input: {}", text); };
        keys->input.set(qv::input::spawn(
            std::move(input), std::move(callbacks), [] { qv::platform::set_current_thread_name("input"); },
            [](uint64_t ns) {
                thread_local qv::platform::Sleeper sleeper;  // a high-resolution timer where there is one
                sleeper.sleep_for(ns);
            }));
    }

    // 16. The runtime switches with their QV_ overrides.
    const auto switches = qv::startup::runtime_switches(settings, env);
    for (const auto& line : switches.adjusted) qv::log::warn("{}", line);
    if (switches.deterministic) qv::runtime::set_deterministic(true);
    qv::pacing::set_simulation_rate(switches.simulation_rate);
    qv::visibility::set_mode(switches.visibility);
    qv::conditions::set_setting(switches.conditions);
    qv::lod::set_highest_detail(switches.highest_detail);
    qv::view::set_wide_menus(switches.wide_menus);
    qv::subpixel::set_precise_geometry(switches.precise_geometry);
    qv::frame::set_native_renderer(switches.native_renderer);
    qv::camera::set_collision(switches.camera_collision);

    // 17. The game window (Windows; none on Linux).
    std::optional<qv::d3d::WindowHandle> window;
#if defined(_WIN32)
    if (!env("QV_OFFSCREEN_DISPLAY")) {
        const uint32_t mode = cli->fullscreen ? qv::window::kBorderless : static_cast<uint32_t>(settings.display.mode);
        auto made = qv::window::spawn("Brakmoor", settings.display.width, settings.display.height, mode,
                                      qv::key_filter::make_filter(keys), [](int level, const std::string& line) {
                                          qv::log::write(static_cast<uint8_t>(level), line);
                                      });
        if (!made) return fail(fmt::format("cannot create the window: {}", made.error()), 1);
        window = std::move(*made);
    }
#endif

    // 18. The display configuration.
    auto backend_options = qv::display_setup::options_from(*cli);
    backend_options.render_scale = settings.graphics.render_scale;
    backend_options.vsync = settings.graphics.vsync;
    backend_options.depth_buffer = switches.depth_buffer;
    backend_options.show_fps = settings.graphics.show_fps;
    backend_options.precise_geometry = switches.precise_geometry;
    if (!cli->filter) backend_options.texture_filter = static_cast<uint8_t>(settings.graphics.filter);
    if (!cli->aspect) backend_options.aspect = static_cast<uint8_t>(settings.display.aspect);
    if (settings.display.exclusive_resolution) {
        const auto& m = *settings.display.exclusive_resolution;
        backend_options.exclusive_mode = qv::d3d::DisplayMode{m.width, m.height, m.refresh};
    }

    backend_options.display = new_display_config(backend_options);
    backend_options.settings = overlay;
    backend_options.crt = crt;
    // The backend's links to the runtime and the log.
    backend_options.log = [](int level, const std::string& line) { qv::log::write(static_cast<uint8_t>(level), line); };
    // A lost graphics device (driver update, GPU reset) ends the game: the backend has logged
    // it; the player is told and the process ends with its own exit code.
    backend_options.device_lost = [](const std::string& message) {
        qv::log::flush();
        qv::startup::show_error(message);
        qv::runtime::exit_process(kExitDeviceLost);
    };
    backend_options.game_frame = [] { return qv::glide::frame_counter().value_or(0); };
    backend_options.keep_game_pictures = [] { return qv::ui2d::keep_game_pictures(); };
    backend_options.set_depth_buffer = [](bool on) { qv::glide::set_depth_buffer_setting(on); };
    backend_options.set_widescreen_extension = [](float pixels) { qv::glide::set_widescreen_extension(pixels); };
    backend_options.elapsed = [] {
        return static_cast<double>(qv::runtime::tick_count.load()) / (1193182.0 / 11931.0);  // the game's timer
    };
    backend_options.native_test = [log = backend_options.log] { return qv::animate::test_setup_from_env(log); };
#if defined(_WIN32)
    backend_options.native_renderer = qv::renderer::native_renderer_factory(nullptr, backend_options.log);
#endif

    // 19. The menu context: what the menu's actions need from now on, with the live copy of the
    //     settings.
    {
        auto context = std::make_shared<qv::menu::MenuContext>();
        context->settings_path = settings_path;
        context->data_dir = cli->data;
        context->display = backend_options.display;
        context->audio = audio;
        context->pad_mapping = pad_mapping;
        context->settings = std::make_shared<qv::menu::LiveSettings>();
        context->settings->settings = settings;
        if (window) context->window = *window;
        context->effects = std::make_shared<ProgramEffects>(window);
        context->writer = std::make_shared<qv::menu::SettingsWriter>(
            settings_path, qv::menu::SettingsWriter::WriteFn{}, [](const std::string& line) { qv::log::warn("{}", line); });
        if (loaded.keep_file)
            context->writer->keep_file(fmt::format("{} could not be read at start; it is left as it is",
                                                   qv::settings::path_text(settings_path.filename())));
        context->crt = std::make_shared<qv::crt_menu::MenuActions>(qv::crt_menu::Context{cli->data, crt});
        context->display_actions = std::make_shared<qv::display_settings::MenuDisplayActions>(
            [](const std::string& line) { qv::log::info("{}", line); });
        keys->menu_context.set(context);
        // The display page's choices from the window's monitor, with the window's client size as
        // the current size (the modes are asked for outside the overlay's lock).
        context->display_actions->refresh(*context, *overlay, true);
    }

    // 20. The drawing backend: Direct3D 11 in the window, off-screen with QV_OFFSCREEN_DISPLAY,
    //     else (Linux) the runtime's null backend.
    std::shared_ptr<qv::glide::RenderBackend> backend;
    if (window) {
        auto made = qv::d3d::create_backend(*window, backend_options);
        if (!made) return fail(fmt::format("cannot initialise Direct3D 11: {}", made.error()), 1);
        backend = std::move(*made);
    } else {
        auto made = qv::display_setup::offscreen_display(env("QV_OFFSCREEN_DISPLAY"), *cli);
        if (!made) return fail(fmt::format("cannot initialise Direct3D 11: {}", made.error()), 1);
        backend = std::move(*made);
    }
    if (const auto line = qv::display_setup::no_frames_line(backend != nullptr, *cli, env("QV_SHOT")))
        qv::log::warn("{}", *line);

    // 21. The window-closed watcher.
    if (window) {
        qv::watchers::CloseActions actions;
        actions.log_info = [](std::string_view text) { qv::log::info("{}", text); };
        actions.exit = [](uint32_t code) {
            qv::log::flush();
            qv::runtime::exit_process(code);  // waits for a DOS write in flight
        };
        if (auto watcher = qv::watchers::spawn_close_watcher(window->cells, std::move(actions)); !watcher)
            return fail(watcher.error(), 1);
    }

    // 22. The key script.
    if (cli->keys) {
        qv::keyscript::Delivery delivery;
        delivery.deterministic = switches.deterministic;
        delivery.schedule = [](uint64_t tick, uint8_t byte) { qv::events::schedule_key(tick, byte); };
        delivery.thread_setup = [] { qv::platform::set_current_thread_name("keyscript"); };
        if (auto started = qv::keyscript::start(*cli->keys, qv::key_filter::make_filter(keys), delivery); !started)
            return fail(fmt::format("--keys: {}", started.error()), 2);
    }

    // 23. The frame-dump folder, now that nothing can refuse the run; then the run-time limit.
    if (cli->dump_frames)
        if (auto made = qv::cli::make_dump_folder(*cli->dump_frames); !made) return fail(made.error(), 2);
    qv::runtime::RunOptions options;
    options.run_limit = qv::cli::run_limit(cli->seconds);

    // 24. Run.
    options.game = game->path;
    options.c_drive = drive_c;
    options.executable = cli->exe;
    options.backend = std::move(backend);
    options.draw_distance_percent = 300;
    options.fps_cap = settings.graphics.fps_cap;
    options.unlock_all = settings.gameplay.unlock_all;
    options.interpolate = switches.interpolate;
    options.audio = audio;
    options.logs_folder = log_place.folder;  // empty when no log folder can be written
    auto status = qv::runtime::run(std::move(options));
    qv::rumble::stop_all();
    if (!status) return fail(status.error(), 1);
    qv::log::info("game exited with status {}", *status);
    qv::log::flush();
    return qv::startup::exit_code(*status);
}

// The process ends with start-up's exit code at once: the threads started here (audio, input,
// window) end with it, and nothing of theirs is torn down under them.
int main(int argc, char** argv) {
    const int code = run_program(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    qv::platform::exit_now(static_cast<uint32_t>(code));
}
