# Writes OUT with the version, the commit of the source tree and the build date.
# The date is that of the first build of this version and commit (or
# SOURCE_DATE_EPOCH when set), so rebuilding an unchanged tree changes nothing.
set(commit "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND NOT out STREQUAL "")
    set(commit "${out}")
  endif()
endif()
set(key "// version=${VERSION} commit=${commit}")
if(EXISTS ${OUT})
  file(STRINGS ${OUT} first LIMIT_COUNT 1)
  if(first STREQUAL key)
    return()
  endif()
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUT} "${key}
#include \"update/build_info.h\"
namespace update {
std::string_view BuildVersion() { return \"${VERSION}\"; }
std::string_view BuildCommit() { return \"${commit}\"; }
std::string_view BuildDate() { return \"${date}\"; }
}  // namespace update
")
