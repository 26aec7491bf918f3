// Where the scene code's log lines go: the runtime's log in the program, a list in tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::sink {

enum Level : uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(uint8_t level) const = 0;
    virtual void write(uint8_t level, std::string_view text) = 0;
};

// Keeps every line at or below its level.
class MemorySink final : public Sink {
public:
    explicit MemorySink(uint8_t level = Trace) : level_(level) {}
    bool enabled(uint8_t level) const override { return level <= level_; }
    void write(uint8_t level, std::string_view text) override {
        if (enabled(level)) lines.emplace_back(level, std::string(text));
    }
    // The lines that begin with a prefix.
    std::vector<std::string> starting_with(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& [l, t] : lines) {
            if (t.starts_with(prefix)) out.push_back(t);
        }
        return out;
    }
    std::vector<std::pair<uint8_t, std::string>> lines;

private:
    uint8_t level_;
};

}  // namespace qv::sink
