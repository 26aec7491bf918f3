/*
 * Classifies a model name into a family and expands a placed static's mesh into world-space
 * triangles. name_family matches one fixed terrain pattern and otherwise strips the name down to a
 * letter-led stem. transform_faces reads the static's mesh by index, walks its draw ranges in
 * order and places each corner with transform_point. It skips malformed ranges and drops triangles
 * with an out-of-range vertex index instead of failing.
 */
#include "objects.hpp"

namespace qv::objects {
namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::pair<std::string, bool> name_family(std::string_view name) {
    // The terrain pattern needs at least four characters and only digits between the second
    // character and the final 's'. For example, "ac12s" gives ("terrain", true), while "acds"
    // falls through because 'd' is not a digit.
    if (name.size() >= 4 && name[0] == 'a' && std::string_view("cdmrx").find(name[1]) != std::string_view::npos &&
        name.back() == 's') {
        bool digits = true;
        for (size_t i = 2; i + 1 < name.size(); ++i) digits = digits && is_digit(name[i]);
        if (digits) return {"terrain", true};
    }
    // Example: "a12tree7" loses its 'a' to give "12tree7", then skips to "tree7", then trims its
    // trailing digits to give ("tree", false).
    std::string_view rest = name;
    if (rest.starts_with('a')) rest.remove_prefix(1);
    size_t first = 0;
    while (first < rest.size() && !is_letter(rest[first])) ++first;
    // A name with no letter comes back whole, leading 'a' included: "a123" gives ("a123", false).
    if (first == rest.size()) return {std::string(name), false};
    rest.remove_prefix(first);
    while (!rest.empty() && is_digit(rest.back())) rest.remove_suffix(1);
    return {std::string(rest), false};
}

std::vector<ObjectFace> transform_faces(const scene::NativeScene& scene, const scene::SceneStatic& s) {
    std::vector<ObjectFace> faces;
    // A mesh index past the scene's meshes yields an empty list rather than an error.
    if (s.mesh >= scene.meshes.size()) return faces;
    const auto& mesh = scene.meshes[s.mesh];
    for (const auto& r : mesh.ranges) {
        // Ranges that are reversed or run past the index list are skipped whole.
        if (r.end > mesh.indices.size() || r.first > r.end) continue;
        // This rounds the range length down to whole triangles. For example, first 0 and end 8
        // give end 6, which is two triangles.
        const uint32_t end = r.first + (r.end - r.first) / 3 * 3;
        for (uint32_t i = r.first; i < end; i += 3) {
            ObjectFace f;
            f.material = r.material;
            bool ok = true;
            for (int k = 0; k < 3; ++k) {
                const uint32_t v = mesh.indices[i + k];
                if (v >= mesh.vertices.size()) {
                    ok = false;
                    break;
                }
                f.corners[k] = scene::transform_point(s.placement, mesh.vertices[v].position);
            }
            // A triangle is kept only if all three corners had valid vertex indices.
            if (ok) faces.push_back(f);
        }
    }
    return faces;
}

}  // namespace qv::objects
