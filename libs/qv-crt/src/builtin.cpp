/*
 * Builds the records of the built-in passes from already compiled code. Every pass gets the same
 * three uniform parameters and one Source binding. The pass-through preset wraps one such pass
 * that is not vertical.
 */
#include "builtin.hpp"

namespace qv::chain {

pack::PresetPass builtin_pass_record(std::string name, bool vertical, std::vector<std::uint8_t> vertex_code,
                                     std::vector<std::uint8_t> pixel_code) {
    pack::PresetPass p;
    p.name = std::move(name);
    p.vertex_code = std::move(vertex_code);
    p.pixel_code = std::move(pixel_code);
    // SGVertical's value carries the vertical flag as 1.0 or 0.0.
    p.params = {
        {"MVP", "", 0, 0, 64, 0, 0, 0.0f, 0},
        {"SGVertical", "", 0, 64, 4, 0, 0, vertical ? 1.0f : 0.0f, 0},
        {"Gamma", "", 0, 68, 4, 0, 0, 1.0f, 0},
    };
    p.bindings = {{"Source", 2}};
    return p;
}

pack::CrtPreset passthrough_preset_record(std::vector<std::uint8_t> vertex_code, std::vector<std::uint8_t> pixel_code) {
    pack::CrtPreset preset;
    preset.name = "none";
    preset.category = "general";
    preset.passes.push_back(builtin_pass_record("passthrough", false, std::move(vertex_code), std::move(pixel_code)));
    return preset;
}

}  // namespace qv::chain
