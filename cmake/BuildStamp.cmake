# Writes the build stamp header: the full commit identifier of the source tree
# (40 lower-case hexadecimal digits) and the build time in UTC. The header is
# rewritten only when the commit changed or no header exists yet, so an
# unchanged tree does not recompile on every build; the date is the time the
# header was written for that commit.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
string(TOLOWER "${commit}" commit)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  # Not built from a repository: keep the documented form.
  set(commit "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "#pragma once\n#define CAR_BUILD_COMMIT \"${commit}\"\n#define CAR_BUILD_DATE \"${build_date}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
string(REGEX MATCH "CAR_BUILD_COMMIT \"[^\"]*\"" old_commit "${old}")
if(NOT old_commit STREQUAL "CAR_BUILD_COMMIT \"${commit}\"")
  file(WRITE ${OUTPUT} "${text}")
endif()
