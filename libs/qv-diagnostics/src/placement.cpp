/*
 * Builds rotation matrices from the game's 11-bit angles and places one part slot of a world
 * object in world coordinates. rotation_from_angles looks each angle up in the world's sine table.
 * place_part reads the part's own rotation and offset from guest memory through ReadableRanges,
 * either from an animation frame table or from six 32-bit words. It then combines them with the
 * object's rotation and position in row-vector form, so the part's transform is applied first.
 * name_class, level_marks and source_text turn an object's source, name and model slots into short
 * text for reports.
 */
#include "placement.hpp"

#include <fmt/format.h>

namespace qv::placement {
namespace {

std::pair<double, double> sine_cosine(const world::GameWorld& world, uint32_t angle) {
    // Only the low 11 bits index the table, so 0x800 and 0x1000 both read entry 0; when the table
    // is too short the pair is (0, 0), and a short table therefore makes every entry of the matrix
    // zero.
    const uint32_t i = angle & 0x7FF;
    if (i >= world.sine_table.size()) return {0.0, 0.0};
    // Table entries are scaled by 32768, so a stored 32767 gives 0.99997 and the cosine of angle 0
    // is not exactly 1.
    return {world.sine_table[i].first / 32768.0, world.sine_table[i].second / 32768.0};
}

// Plain 3x3 product r = a·b; with row vectors, v·(a·b) applies a first.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    }
    return r;
}

}  // namespace

Matrix rotation_from_angles(const world::GameWorld& world, uint32_t a0, uint32_t a1, uint32_t a2) {
    const auto [s0, c0] = sine_cosine(world, a0);
    const auto [s1, c1] = sine_cosine(world, a1);
    const auto [s2, c2] = sine_cosine(world, a2);
    // With sine 0 and cosine 1 for all three angles this reduces to the identity; a0 acts through
    // s0 and c0 on the second column and third row.
    return {{{c1 * c2 - s0 * s1 * s2, c0 * s2, s0 * c1 * s2 + s1 * c2},
             {-(c1 * s2 + s0 * s1 * c2), c0 * c2, s0 * c1 * c2 - s1 * s2},
             {-s1 * c0, -s0, c0 * c1}}};
}

const world::WorldModel* known_model(const world::GameWorld& world, const world::WorldObject& object) {
    // Null means either an index past the model list or a model marked absent, and every caller
    // must check for it.
    if (object.model >= world.models.size() || !world.models[object.model].present) return nullptr;
    return &world.models[object.model];
}

std::optional<PartPlacement> place_part(const world::GameWorld& world, guestview::ReadableRanges& ranges,
                                        const world::WorldObject& object, uint32_t slot) {
    const auto* model = known_model(world, object);
    // 13 is the slot width that level_marks also checks.
    if (!model || slot >= 13) return std::nullopt;
    uint32_t a0 = object.angles[0], a1 = object.angles[1], a2 = object.angles[2];
    // With flag bit 0x8000 the angles are derived from the camera's: camera (5, 9, 0x7FF) and
    // object angles (5, 9, 0) give a0 = 0, a1 = 0 ^ 0x400 = 0x400 and a2 = 0x7FF - 0x7FF = 0; a2
    // is not masked here, but sine_cosine masks it.
    if (object.flags & 0x8000) {
        a0 = (object.angles[0] - world.camera[0]) & 0x7FF;
        a1 = ((world.camera[1] - object.angles[1]) & 0x7FF) ^ 0x400;
        a2 = 0x7FF - world.camera[2];
    }
    const Matrix r_obj = rotation_from_angles(world, a0, a1, a2);

    const uint32_t base = model->address;
    // Only the level-0 slot entry is used; the word 12 bytes into the part record is the block's
    // offset from the model address.
    const auto offset = ranges.read_u32(base + model->slots[0][slot] + 12u);
    if (!offset) return std::nullopt;
    const uint32_t block = base + *offset;
    Matrix r_part{};
    std::array<double, 3> t_part{};
    // Animated models pick a frame from the 32-bit wrapped product of rate and clock, shifted
    // right by 16: rate 0 always gives frame 0 at block + 28, and rate 0x10000 at clock 3 gives
    // frame 3 at block + 28 + 144.
    if (model->anim >= 0) {
        const auto product = static_cast<int32_t>(static_cast<uint32_t>(model->anim) * world.clock);
        const uint32_t frame = block + 28u + 48u * static_cast<uint32_t>(product >> 16);
        std::array<int16_t, 12> e;
        for (uint32_t k = 0; k < 12; ++k) {
            const auto v = ranges.read_i16(frame + 2 * k);
            if (!v) return std::nullopt;
            e[k] = *v;
        }
        for (int i = 0; i < 3; ++i) {
            // Rotation entries are scaled by 16384, so 16384 reads as 1.0; the last three values
            // are the translation as stored.
            for (int j = 0; j < 3; ++j) r_part[i][j] = e[3 * i + j] / 16384.0;
            t_part[i] = e[9 + i];
        }
    } else {
        // Static parts read three angles and then a translation as six int32 values, taken from
        // the object's type record (32 bytes per slot, starting at +8) when it has one, and
        // otherwise from block + 4.
        const uint32_t at = object.type_record ? *object.type_record + 32u * slot + 8u : block + 4u;
        std::array<int32_t, 6> w;
        for (uint32_t k = 0; k < 6; ++k) {
            const auto v = ranges.read_i32(at + 4 * k);
            if (!v) return std::nullopt;
            w[k] = *v;
        }
        r_part = rotation_from_angles(world, static_cast<uint32_t>(w[0]), static_cast<uint32_t>(w[1]),
                                      static_cast<uint32_t>(w[2]));
        for (int i = 0; i < 3; ++i) t_part[i] = w[3 + i];
    }
    PartPlacement p;
    // Row-vector order: the part's rotation first, then the object's.
    p.m = multiply(r_part, r_obj);
    for (int j = 0; j < 3; ++j) {
        // T = t_part·r_obj + position; for example, an identity object rotation, t_part (10, 20,
        // 30) and position (300, 0, 300) give (310, 20, 330).
        p.t[j] = t_part[0] * r_obj[0][j] + t_part[1] * r_obj[1][j] + t_part[2] * r_obj[2][j] + object.position[j];
    }
    return p;
}

std::string name_class(const world::WorldObject& object) {
    // Cell objects count as "world" whatever their name; the prefix tests are case-sensitive, so
    // "Auto" falls through to "scene other".
    if (object.source.from_cell) return "world";
    const std::string_view n = object.name;
    if (n.starts_with("auto")) return "car";
    if (n.starts_with("fauto") || n.starts_with("rauto") || n.starts_with("MV_mauto")) return "wheel";
    if (n.starts_with("ashadow")) return "shadow";
    if (n.starts_with("asmoke") || n.starts_with("a2smoke")) return "smoke";
    if (n.starts_with("aztri") || n.starts_with("az1tri")) return "marks";
    return "scene other";
}

std::string level_marks(const world::WorldModel& model, uint32_t slot) {
    std::string s;
    for (int level = 0; level < 3; ++level) {
        // The digit of each level whose slot entry is nonzero, else '-'; entries set at levels 0
        // and 2 give "0-2", and a slot of 13 or more gives "---".
        s.push_back(slot < 13 && model.slots[level][slot] != 0 ? static_cast<char>('0' + level) : '-');
    }
    return s;
}

std::string source_text(const world::ObjectSource& source) {
    if (source.from_cell) {
        // The doubled braces are literal braces in fmt.
        return fmt::format("Cell {{ row: {}, col: {}, list: {}, index: {} }}", source.cell.row, source.cell.column,
                           source.cell.list, source.cell.index);
    }
    return fmt::format("Scene {{ entry: {} }}", source.type.index);
}

}  // namespace qv::placement
