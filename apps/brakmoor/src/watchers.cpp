/*
 * Runs the window-closed watcher: a detached thread polls the shared WindowCells closed flag every
 * kClosePoll and, once it is set, logs and exits through the supplied actions.
 */
#include "watchers.hpp"

#include <system_error>
#include <thread>

namespace qv::watchers {

void close_watcher_body(const std::atomic<bool>& closed, const std::function<void()>& wait, const CloseActions& act) {
    while (!closed.load()) wait();
    act.log_info("window closed");
    act.exit(0);
}

std::expected<void, std::string> spawn_close_watcher(std::shared_ptr<d3d::WindowCells> cells, CloseActions act) {
    try {
        // The lambda owns cells, keeping the flag alive after the caller drops its pointer.
        std::thread([cells = std::move(cells), act = std::move(act)] {
            close_watcher_body(cells->closed, [] { std::this_thread::sleep_for(kClosePoll); }, act);
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("failed to spawn thread: ") + e.what());
    }
    return {};
}

}  // namespace qv::watchers
