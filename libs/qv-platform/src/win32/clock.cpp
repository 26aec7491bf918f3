// Time on Windows: QueryPerformanceCounter, high-resolution waitable timers and GetLocalTime.
#include "clock.hpp"

#include "win32/win32.hpp"

#include <timeapi.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace qv::platform {
namespace {

uint64_t counter_frequency() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f{};
        ::QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    return frequency;
}

}  // namespace

uint64_t monotonic_ns() {
    LARGE_INTEGER count{};
    ::QueryPerformanceCounter(&count);
    return counter_to_ns(static_cast<uint64_t>(count.QuadPart), counter_frequency());
}

Sleeper::Sleeper() {
    // The high-resolution kind exists from Windows 10 1803 on; older systems get the ordinary
    // kind, and without any timer the sleeps fall back to Sleep.
    timer_ = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    high_resolution_ = timer_ != nullptr;
    if (!timer_) timer_ = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    // The ordinary timer and Sleep wake at the system tick: ask for 1 ms ticks while this
    // Sleeper lives (the system keeps the finest resolution any process asks for).
    if (!high_resolution_) raised_resolution_ = ::timeBeginPeriod(1) == TIMERR_NOERROR;
}

Sleeper::~Sleeper() {
    if (timer_) ::CloseHandle(static_cast<HANDLE>(timer_));
    if (raised_resolution_) ::timeEndPeriod(1);
}

bool Sleeper::high_resolution() const { return high_resolution_; }

void Sleeper::sleep_for(uint64_t ns) {
    const uint64_t now = monotonic_ns();
    sleep_until(ns > UINT64_MAX - now ? UINT64_MAX : now + ns);
}

void Sleeper::sleep_until(uint64_t deadline_ns) {
    for (;;) {
        const uint64_t now = monotonic_ns();
        if (now >= deadline_ns) return;
        const uint64_t remaining = deadline_ns - now;
        if (timer_) {
            LARGE_INTEGER due{};
            due.QuadPart = relative_due_time(remaining);
            if (::SetWaitableTimer(static_cast<HANDLE>(timer_), &due, 0, nullptr, nullptr, FALSE)) {
                ::WaitForSingleObject(static_cast<HANDLE>(timer_), INFINITE);
                continue;
            }
        }
        const uint64_t ms = remaining / 1'000'000 + 1;
        ::Sleep(static_cast<DWORD>(ms > 0xFFFFFFFEull ? 0xFFFFFFFEull : ms));
    }
}

LocalTime local_time() {
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    LocalTime t;
    t.year = st.wYear;
    t.month = static_cast<uint8_t>(st.wMonth);
    t.day = static_cast<uint8_t>(st.wDay);
    t.day_of_week = static_cast<uint8_t>(st.wDayOfWeek);
    t.hour = static_cast<uint8_t>(st.wHour);
    t.minute = static_cast<uint8_t>(st.wMinute);
    t.second = static_cast<uint8_t>(st.wSecond);
    t.millisecond = st.wMilliseconds;
    return t;
}

}  // namespace qv::platform
