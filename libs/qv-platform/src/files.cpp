#include "files.hpp"

namespace qv::platform {

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        // A trailing separator of the outer path shows up as an empty last component.
        if (o->empty() && std::next(o) == outer.end()) return true;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace qv::platform
