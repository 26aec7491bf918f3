#include "key_filter.hpp"

#include <algorithm>
#include <system_error>

namespace qv::key_filter {

void TapQueue::add(Clock::time_point deadline, uint8_t byte) {
    const auto at = std::upper_bound(entries_.begin(), entries_.end(), deadline,
                                     [](Clock::time_point d, const auto& e) { return d < e.first; });
    entries_.insert(at, {deadline, byte});
}

std::vector<uint8_t> TapQueue::take_due(Clock::time_point now) {
    const auto end = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first > now; });
    std::vector<uint8_t> due;
    for (auto it = entries_.begin(); it != end; ++it) due.push_back(it->second);
    entries_.erase(entries_.begin(), end);
    return due;
}

std::optional<TapQueue::Clock::time_point> TapQueue::next_deadline() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.front().first;
}

std::expected<std::shared_ptr<TapReleaser>, std::string> TapReleaser::start(KeySink send) {
    std::shared_ptr<TapReleaser> t(new TapReleaser(std::move(send)));
    try {
        t->thread_ = std::thread([raw = t.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("failed to spawn thread: ") + e.what());
    }
    return t;
}

TapReleaser::~TapReleaser() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TapReleaser::release_after(uint8_t byte, std::chrono::milliseconds delay) {
    {
        const std::lock_guard lock(mutex_);
        queue_.add(TapQueue::Clock::now() + delay, byte);
    }
    wake_.notify_all();
}

void TapReleaser::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        const auto due = queue_.take_due(TapQueue::Clock::now());
        if (!due.empty()) {
            lock.unlock();
            for (uint8_t b : due) send_(b);
            lock.lock();
            continue;
        }
        if (const auto next = queue_.next_deadline()) {
            wake_.wait_until(lock, *next);
        } else {
            wake_.wait(lock);
        }
    }
}

namespace {

void set_autopilot_row(overlay::SettingsOverlay& o, bool on) {
    const std::lock_guard lock(o.mutex);
    if (auto* row = overlay::find_option(o.menu, "autopilot"))
        if (auto* c = std::get_if<overlay::Choice>(&row->value)) c->index = on ? 1 : 0;
}

// Releases every key the input thread's table holds and every key a tap holds in the game, in
// rising code order, each with the prefix it was pressed with, so that no key stays down in the
// game while it is held.
void release_held_keys(Shared& s, input::InputShared& input) {
    const input::KeyFlags table = input::key_state(input);
    for (uint8_t c = 0; c < 128; ++c) {
        const bool extended = s.held[1][c].exchange(false);
        const bool plain = s.held[0][c].exchange(false);
        if (!table[c] && !extended && !plain) continue;
        const uint8_t release = c | 0x80;
        if (extended) {
            input::key_event(input, 0xE0);
            s.sinks->push_to_game(0xE0);
            input::key_event(input, release);
            s.sinks->push_to_game(release);
        }
        if (plain || !extended) {
            input::key_event(input, release);
            s.sinks->push_to_game(release);
        }
    }
}

// A tap: the key's press straight to the game, its release after kTapTime (release_tap).
void tap(Shared& s, uint8_t key) {
    s.held[0][key & 0x7F].store(true);
    s.sinks->push_to_game(key);
    if (s.taps) s.taps->release_after(key | 0x80, kTapTime);
}

// The byte to the input thread's key table and the game's queue.
void pass_on(Shared& s, uint8_t b, bool after_prefix) {
    if (auto input = s.input.get()) input::key_event(*input, b);
    if (b != 0xE0) s.held[after_prefix ? 1 : 0][b & 0x7F].store((b & 0x80) == 0);
    s.sinks->push_to_game(b);
}

}  // namespace

void filter_key(Shared& s, uint8_t b) {
    // 1. The prefix: whether the byte before this one was 0xE0.
    const bool after_prefix = s.prefix.exchange(b == 0xE0);

    // 2. The CRT compare key.
    if (s.crt && b != 0xE0 && !after_prefix) {
        const CrtHold::Key key = s.crt->hold_key();
        if (key.scan_code != 0 && key.crt_active && (b & 0x7F) == key.scan_code) {
            if (b & 0x80) {
                s.crt->set_held(false);
                return;
            }
            bool open;
            {
                const std::lock_guard lock(s.overlay->mutex);
                open = s.overlay->menu.open;
            }
            if (!open) {
                s.crt->set_held(true);
                return;
            }
        }
    }

    // 3. The overlay, and the menu's actions.
    const auto ctx = s.menu_context.get();
    bool consumed = false;
    bool opened = false;
    bool acted = false;
    menu::Applied applied;
    {
        const std::lock_guard lock(s.overlay->mutex);
        auto& menu = s.overlay->menu;
        const bool was_open = menu.open;
        consumed = overlay::handle_key(menu, b);
        opened = !was_open && menu.open;
        if (ctx) {
            if (!menu.changes.empty()) {
                applied = menu::apply_change(*ctx, menu);
                acted = true;
            }
            if (was_open && !menu.open && ctx->crt) {
                ctx->crt->overlay_closed(*ctx, menu);
                acted = true;
            }
        }
    }
    // The settings file is written, and the monitor asked for its modes, with the overlay's lock
    // released: present draws under it.
    if (ctx && (acted || opened)) menu::finish(*ctx, *s.overlay, applied, opened);

    // 4. No key stays pressed in the game while the overlay holds it.
    if (opened)
        if (auto input = s.input.get()) release_held_keys(s, *input);

    // 5.
    if (consumed) return;

    // 6. The program's own keys, never after a prefix.
    if (!after_prefix) {
        switch (b) {
        case 0xFC:
        case 0xFD:
        case 0xFE:
        case kTab | 0x80:
            return;
        case kTab:
        case kAutopilotKey: {
            const bool on = s.sinks->toggle_autopilot();
            set_autopilot_row(*s.overlay, on);
            s.sinks->log_info(on ? "autopilot on" : "autopilot off");
            return;
        }
        case kMirrorKey:
            tap(s, kM);
            return;
        case kCameraKey:
        case kC:
            if (const auto key = s.sinks->race_camera_key()) tap(s, *key);
            if (b == kCameraKey) return;
            break;
        default: break;
        }
    }
    pass_on(s, b, after_prefix);
}

void release_tap(Shared& s, uint8_t release) {
    if (s.held[0][release & 0x7F].exchange(false)) s.sinks->push_to_game(release);
}

KeySink make_filter(std::shared_ptr<Shared> shared) {
    return [s = std::move(shared)](uint8_t b) { filter_key(*s, b); };
}

std::expected<void, std::string> start_taps(const std::shared_ptr<Shared>& shared) {
    std::weak_ptr<Shared> weak = shared;
    auto taps = TapReleaser::start([weak](uint8_t release) {
        if (auto s = weak.lock()) release_tap(*s, release);
    });
    if (!taps) return std::unexpected(taps.error());
    shared->taps = std::move(*taps);
    return {};
}

}  // namespace qv::key_filter
