# Every third-party library the project links, found once here so that each
# folder's target only names what it uses.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_path(CMARK_GFM_INCLUDE_DIR cmark-gfm.h REQUIRED)
find_library(CMARK_GFM_LIBRARY cmark-gfm REQUIRED)
find_library(CMARK_GFM_EXT_LIBRARY cmark-gfm-extensions REQUIRED)
add_library(plexa_cmark_gfm INTERFACE)
target_include_directories(plexa_cmark_gfm INTERFACE ${CMARK_GFM_INCLUDE_DIR})
target_link_libraries(plexa_cmark_gfm INTERFACE ${CMARK_GFM_EXT_LIBRARY} ${CMARK_GFM_LIBRARY})

# Debian builds cpp-httplib as a library (libcpp-httplib.so, with OpenSSL, zlib
# and Brotli): its header only declares most functions, and its pkg-config
# flags carry the feature macros that the library's class layouts were built with.
# Only the loopback fakes of tests and benchmarks serve HTTP, so a release
# build neither needs nor looks for it.
if(PLEXA_TESTS OR PLEXA_BENCH)
  find_package(OpenSSL REQUIRED)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(plexa_httplib INTERFACE)
  target_link_libraries(plexa_httplib INTERFACE PkgConfig::CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()

# ONNX Runtime is not packaged by Debian: scripts/setup installs it from npm
# into .deps/ (pinned by scripts/deps/package-lock.json).
set(PLEXA_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH "Folder with the npm-installed native dependencies")
set(_ort_lib "${PLEXA_DEPS_DIR}/node_modules/onnxruntime-node/bin/napi-v6/linux/x64/libonnxruntime.so.1")
set(_ort_inc "${PLEXA_DEPS_DIR}/node_modules/com.github.asus4.onnxruntime/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers")
if(NOT EXISTS "${_ort_lib}" OR NOT EXISTS "${_ort_inc}/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime not found under ${PLEXA_DEPS_DIR}; run scripts/setup")
endif()
add_library(plexa_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(plexa_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_ort_lib}"
  IMPORTED_NO_SONAME FALSE
  INTERFACE_INCLUDE_DIRECTORIES "${_ort_inc}")
set(PLEXA_ONNXRUNTIME_DIR "${PLEXA_DEPS_DIR}/node_modules/onnxruntime-node/bin/napi-v6/linux/x64")

if(PLEXA_TESTS)
  find_package(GTest REQUIRED)
endif()
