// Scene extraction: the game's world as it lies in guest memory at one moment turned into an
// ExtractedScene: textures, materials and meshes, the placed statics, the sky picture, the
// moving objects' part meshes, a ground test and the water surfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "convert.hpp"
#include "scene.hpp"
#include "sink.hpp"
#include "guestview.hpp"

namespace qv::extract {

enum class ExtractMode : uint8_t { MenuObjects = 0, MenuWorld = 1, Race = 2 };

struct BuildOptions {
    // The Glide state's texture memory, when Glide is bound (the sky is read from it).
    std::optional<std::span<const uint8_t>> texture_memory;
    DynCull dyn_cull = DynCull::On;
    guestview::ReadBudget budget{};
};

// Link addresses of the sky's texture info words and its texture-memory address.
inline constexpr uint32_t kSkySmallLod = 0x173FD4;
inline constexpr uint32_t kSkyTmuAddress = 0x173F80;

// Never fails otherwise: an unreadable or empty world, or one past the read limits, gives sky 2.
scene::ExtractedScene build_scene(const guestview::GuestView& view, ExtractMode mode, const BuildOptions& options,
                                  sink::Sink& log);

// The rotation Ry(B) Rx(A) Rz(C) of three game angles (low 11 bits, 2048 per turn).
std::array<std::array<double, 3>, 3> angle_rotation(uint32_t a, uint32_t b, uint32_t c);

// The ground test over the statics: fills the records and the metas' grounded flags.
std::vector<scene::GroundRecord> ground_test(const scene::NativeScene& scene, const std::vector<bool>& track_sections);
std::string ground_test_summary(const std::vector<scene::GroundRecord>& records);

// Sorted, repeats dropped, joined with ", ".
std::string distinct_names(std::vector<std::string> names);

}  // namespace qv::extract
