// Game files being written: an exit of the process from another thread (the window closed, the
// run-time limit) waits for them, so that it does not cut the game's write of a file in half
// (a configuration file created empty and never filled).
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::dos {

// Held by a host file from its creation or first write until its last handle is closed.
class WriteMark {
public:
    WriteMark();
    ~WriteMark();
    WriteMark(const WriteMark&) = delete;
    WriteMark& operator=(const WriteMark&) = delete;
};

// How many game files are being written now.
uint32_t files_being_written();

// Waits until no game file is being written, at most `limit`; true when none is. The count is
// checked every millisecond.
bool wait_for_writes(std::chrono::milliseconds limit);

}  // namespace qv::dos
