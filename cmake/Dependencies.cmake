# Every third-party library comes from Debian 12 packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PNG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(date REQUIRED)
pkg_check_modules(SODIUM REQUIRED libsodium)
# SQLite and sodium are linked in from their archives: the program then maps
# two shared libraries fewer at start, and the process holds one copy of each
# either way. fmt stays shared: Debian ships no archive of it, and its
# header-only form would compile its formatter into every source file.
find_library(WALKORA_SQLITE_ARCHIVE NAMES libsqlite3.a REQUIRED)
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION "${WALKORA_SQLITE_ARCHIVE}"
  INTERFACE_LINK_LIBRARIES "m;${CMAKE_DL_LIBS};Threads::Threads")
find_library(WALKORA_SODIUM_ARCHIVE NAMES libsodium.a HINTS ${SODIUM_LIBRARY_DIRS} REQUIRED)
add_library(walkora_sodium STATIC IMPORTED)
set_target_properties(walkora_sodium PROPERTIES IMPORTED_LOCATION "${WALKORA_SODIUM_ARCHIVE}"
  INTERFACE_INCLUDE_DIRECTORIES "${SODIUM_INCLUDE_DIRS}" INTERFACE_LINK_LIBRARIES Threads::Threads)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The program links GLib only (the toolkit maps it anyway); libcurl, libsecret
# and GIO are opened on first use (native-core/platform/shared_library.hpp),
# so only their headers are used at build time.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
find_package(X11 REQUIRED)
# The X server's own record of each client's process (X-Resource).
if(NOT X11_XRes_FOUND)
  message(FATAL_ERROR "libXRes is missing: scripts/install-deps installs libxres-dev")
endif()
if(WALKORA_UI)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Svg DBus)
endif()
if(WALKORA_TESTS)
  find_package(GTest REQUIRED)
  find_package(OpenSSL REQUIRED)
endif()
if(WALKORA_BENCH)
  find_package(benchmark REQUIRED)
endif()
