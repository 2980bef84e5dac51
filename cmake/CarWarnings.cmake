# Warnings for our own targets; third-party headers come in as system headers.
# GCC 12's maybe-uninitialized is off in the optimised builds: there, with
# the unity builds, it reports locals of the date library's parser and
# engaged std::optional values once they are inlined (false positives that
# move with the batching of sources).
function(car_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers $<$<CONFIG:Release,RelWithDebInfo>:-Wno-maybe-uninitialized>)
endfunction()
