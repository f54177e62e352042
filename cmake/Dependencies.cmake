# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(date REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(EDIT REQUIRED IMPORTED_TARGET libedit)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)

if(KESTRUNE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KESTRUNE_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio is used header-only in its separate-compilation-free form; these
# definitions keep every translation unit consistent. (Beast's string_view is
# boost::core::string_view, which converts to and from std::string_view; the
# old switch BOOST_BEAST_USE_STD_STRING_VIEW only prints a deprecation note.)
add_library(kestrune_boost INTERFACE)
target_link_libraries(kestrune_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(kestrune_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
