# Every third-party library the programs link, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Debian 12 ships Boost 1.81 beside the default 1.74; ask for 1.81 exactly,
# through the package configuration that Boost installs with it. (CMake's own
# FindBoost module does not know 1.81's dependencies and warns on every
# configure; an exact request must name the full version, which the
# configuration compares as written.)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS program_options filesystem system)
# The tsan preset links a oneTBB built with ThreadSanitizer (scripts/tsan-tbb.sh
# builds it from Debian's source package of the installed version), so that the
# sanitizer sees the ordering the flow graph's tasks get inside the library.
# The other builds link Debian's libtbb.
set(CAR_TBB_PREFIX "" CACHE PATH "Install prefix of a oneTBB to link instead of the system's")
if(CAR_TBB_PREFIX)
  if(NOT EXISTS "${CAR_TBB_PREFIX}/lib/cmake/TBB/TBBConfig.cmake")
    message(FATAL_ERROR "CAR_TBB_PREFIX: no oneTBB is installed in ${CAR_TBB_PREFIX}; "
                        "run 'bash scripts/tsan-tbb.sh' first (it builds one there)")
  endif()
  find_package(TBB REQUIRED CONFIG PATHS "${CAR_TBB_PREFIX}/lib/cmake/TBB" NO_DEFAULT_PATH)
else()
  find_package(TBB REQUIRED)
endif()
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs videoio calib3d features2d highgui freetype)
find_package(range-v3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(prometheus-cpp REQUIRED COMPONENTS core pull)
pkg_check_modules(PQXX REQUIRED IMPORTED_TARGET libpqxx)
# The replay's video readers decode through FFmpeg's libraries directly.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
# The recorders' own GStreamer writer (libgstreamer1.0-dev).
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET gstreamer-1.0)

# The date library's time-zone part reads the system's tzdata.
find_library(DATE_TZ_LIBRARY NAMES date-tz REQUIRED)
add_library(car_date_tz INTERFACE)
target_link_libraries(car_date_tz INTERFACE ${DATE_TZ_LIBRARY})
target_compile_definitions(car_date_tz INTERFACE USE_OS_TZDB=1 HAS_REMOTE_API=0)

# Third-party headers as system headers, so -Werror applies to our code only.
foreach(tgt Boost::headers TBB::tbb nlohmann_json::nlohmann_json yaml-cpp fmt::fmt spdlog::spdlog range-v3::range-v3)
  if(TARGET ${tgt})
    get_target_property(_inc ${tgt} INTERFACE_INCLUDE_DIRECTORIES)
    if(_inc)
      set_target_properties(${tgt} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_inc}")
    endif()
  endif()
endforeach()
