# Writes the build's version header: the project version and the commit of
# the source tree (with "-dirty" for uncommitted changes). Rewritten only when
# it changes, so an unchanged tree does not relink.
execute_process(COMMAND git -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
endif()
file(WRITE "${OUTPUT}.new"
  "#pragma once\n#define QUORVANE_VERSION \"${VERSION}\"\n#define QUORVANE_COMMIT \"${commit}\"\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
