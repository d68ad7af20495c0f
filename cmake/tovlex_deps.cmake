# Locates the Debian (bookworm) libraries the engine is built on.
# Every result is an imported target; targets link what they need.
include_guard(GLOBAL)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Packages that ship a CMake config.
find_package(zstd CONFIG REQUIRED)                   # zstd::libzstd_shared (there is no zstd::zstd)
find_package(mimalloc CONFIG REQUIRED)               # mimalloc (shared only)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)     # nlohmann_json::nlohmann_json
find_package(simdjson CONFIG REQUIRED)               # simdjson::simdjson
find_package(yaml-cpp CONFIG REQUIRED)               # yaml-cpp (not namespaced in 0.7)
find_package(CLI11 CONFIG REQUIRED)                  # CLI11::CLI11
find_package(md4c CONFIG REQUIRED)                   # md4c::md4c (needs libmd4c-html0-dev installed)
find_package(GEOS 3.11 CONFIG REQUIRED)              # GEOS::geos_c (the stable C API)
find_package(fmt CONFIG REQUIRED)                    # fmt::fmt
find_package(spdlog CONFIG REQUIRED)                 # spdlog::spdlog
find_package(TBB CONFIG REQUIRED)                    # TBB::tbb
find_package(absl CONFIG REQUIRED)                   # absl::flat_hash_map absl::btree ...
find_package(date CONFIG REQUIRED)                   # date::date, date::date-tz
find_package(pugixml CONFIG REQUIRED)                # pugixml::pugixml

# CMake's own find modules.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)

# pkg-config only.
pkg_check_modules(RE2           REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2         REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBEDIT       REQUIRED IMPORTED_TARGET libedit)
pkg_check_modules(CMARK_GFM     REQUIRED IMPORTED_TARGET libcmark-gfm)
pkg_check_modules(SERD          REQUIRED IMPORTED_TARGET serd-0)
pkg_check_modules(GEOGRAPHICLIB REQUIRED IMPORTED_TARGET geographiclib)
pkg_check_modules(HTTPLIB       REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBDEFLATE    REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(LIBZIP        REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(XXHASH        REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(UTF8PROC      REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ICU_UC        REQUIRED IMPORTED_TARGET icu-uc)

# Standalone asio is header-only and ships neither a config nor a .pc file.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET tovlex::asio)
  add_library(tovlex_asio INTERFACE)
  add_library(tovlex::asio ALIAS tovlex_asio)
  target_include_directories(tovlex_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
  target_compile_definitions(tovlex_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
  target_link_libraries(tovlex_asio INTERFACE Threads::Threads)
endif()

# PCRE2 needs its code-unit width before <pcre2.h>.
if(NOT TARGET tovlex::pcre2)
  add_library(tovlex_pcre2 INTERFACE)
  add_library(tovlex::pcre2 ALIAS tovlex_pcre2)
  target_compile_definitions(tovlex_pcre2 INTERFACE PCRE2_CODE_UNIT_WIDTH=8)
  target_link_libraries(tovlex_pcre2 INTERFACE PkgConfig::PCRE2)
endif()

if(TOVLEX_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)                # needs libgmock-dev for the config to load
endif()
if(TOVLEX_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()
