# Writes the build stamp header; rewritten only when its text changes.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT dirty STREQUAL "")
  set(commit "${commit}-dirty")
endif()
string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "#pragma once\n#define CAR_BUILD_COMMIT \"${commit}\"\n#define CAR_BUILD_DATE \"${build_date}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
# The date changes every build; only rewrite when the commit changed or no file exists,
# so an unchanged tree does not recompile on every build.
string(REGEX MATCH "CAR_BUILD_COMMIT \"[^\"]*\"" old_commit "${old}")
if(NOT old_commit STREQUAL "CAR_BUILD_COMMIT \"${commit}\"")
  file(WRITE ${OUTPUT} "${text}")
endif()
