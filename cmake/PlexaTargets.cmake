# plexa_folder_library(NAME DIR [RECURSE] [EXCLUDE subdir...] LINKS ...)
# One static library per subsystem folder, from every .cpp in it that is not a
# test. Keeping folders apart means a half-written file in one subsystem never
# breaks the build of another.
function(plexa_folder_library name dir)
  cmake_parse_arguments(ARG "RECURSE" "" "EXCLUDE;LINKS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  endif()
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "^${dir}/${ex}/")
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC "${PLEXA_CORE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PLEXA_CORE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# The test binaries spend most of their compile time re-reading the same
# third-party and standard headers, so one precompiled header serves them all.
# GCC takes it only when the flags it was built with match (under -Werror its
# -Winvalid-pch fails the build otherwise), so it lives in a target of its own
# that defines none of the per-binary macros (each binary's testdata folder),
# and every test binary compiles with -pthread, as some get it from their
# libraries anyway. Project headers stay out of it: a change to one would
# rebuild every test.
set(PLEXA_TEST_PCH_HEADERS
  <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
  <future> <map> <memory> <mutex> <optional> <regex> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <variant> <vector>)

# plexa_test_pch(TARGET): gives a test binary the shared precompiled header.
function(plexa_test_pch target)
  if(NOT TARGET plexa_test_pch)
    set(_src "${CMAKE_BINARY_DIR}/plexa_test_pch.cpp")
    file(CONFIGURE OUTPUT "${_src}" CONTENT "// Only carries the test binaries' precompiled header.\n")
    add_library(plexa_test_pch OBJECT "${_src}")
    target_link_libraries(plexa_test_pch PRIVATE plexa_httplib nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    # The test binaries are executables (-fPIE), not libraries (-fPIC).
    set_target_properties(plexa_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(plexa_test_pch PRIVATE -fPIE -pthread)
    target_precompile_headers(plexa_test_pch PRIVATE ${PLEXA_TEST_PCH_HEADERS})
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM plexa_test_pch)
endfunction()

# plexa_folder_tests(LABEL DIR [RECURSE] [EXCLUDE subdir...] LINKS ...)
# One GoogleTest binary per folder, labelled by the folder in CTest.
function(plexa_folder_tests label dir)
  if(NOT PLEXA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RECURSE" "" "EXCLUDE;LINKS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  else()
    file(GLOB _tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER _tests EXCLUDE REGEX "^${dir}/${ex}/")
  endforeach()
  if(NOT _tests)
    return()
  endif()
  string(REPLACE "/" "_" _bin "${label}")
  set(_bin "${_bin}_tests")
  add_executable(${_bin} ${_tests})
  target_link_libraries(${_bin} PRIVATE ${ARG_LINKS} plexa_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${_bin} PRIVATE PLEXA_TESTDATA_DIR="${dir}/testdata" PLEXA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  plexa_test_pch(${_bin})
  gtest_discover_tests(${_bin}
    # Listing the tests of a sanitizer build on a busy two-core machine can
    # take longer than the default five seconds.
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${label}" ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
endfunction()
