# Writes synthetic_build.cpp (OUT) with the SHA-256 of the synthetic game's executable (EXE).
file(SHA256 ${EXE} digest)
set(text "// Generated from ${EXE} when the program was built.
#include \"synthetic_build.hpp\"

#include \"guest/builds.hpp\"
#include \"harness.hpp\"

namespace qv::synthetic {

std::expected<void, std::string> register_row() {
    const std::string digest = \"${digest}\";
    if (runtime::supported_build(digest)) return {};
    return runtime::add_supported_build(game::synthetic_row(digest));
}

}  // namespace qv::synthetic
")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
