# The outside packages of the Windows build, under the names the Linux build finds them by, so
# that the rooms link the same targets on both. Debian ships none of them for MinGW: the
# header-only ones come from the host's headers (copied on their own into the build tree: the
# host's /usr/include never goes on a MinGW include path), SQLite and xxHash are compiled here,
# GoogleTest from Debian's sources. SHA-256 and random bytes come from Windows itself (CNG).
enable_language(C)

set(host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(COPY /usr/include/CLI /usr/include/nlohmann /usr/include/xxhash.h
     DESTINATION ${host_headers})

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})

# xxHash: its one header, compiled once with the implementation in it.
file(WRITE ${PROJECT_BINARY_DIR}/xxhash/xxhash.c
     "#define XXH_STATIC_LINKING_ONLY\n#define XXH_IMPLEMENTATION\n#include <xxhash.h>\n")
add_library(brindleiap_xxhash STATIC ${PROJECT_BINARY_DIR}/xxhash/xxhash.c)
target_include_directories(brindleiap_xxhash SYSTEM PUBLIC ${host_headers})
add_library(PkgConfig::XXHASH ALIAS brindleiap_xxhash)

# SQLite: the amalgamation made from Debian's source package, once per build tree.
set(sqlite_dir ${PROJECT_BINARY_DIR}/sqlite)
if(NOT EXISTS ${sqlite_dir}/sqlite3.c)
  message(STATUS "Making SQLite's amalgamation from Debian's source package")
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-sqlite.sh ${sqlite_dir}
                  RESULT_VARIABLE sqlite_result)
  if(NOT sqlite_result EQUAL 0)
    message(FATAL_ERROR "scripts/windows-sqlite.sh failed (${sqlite_result})")
  endif()
endif()
add_library(brindleiap_sqlite3 STATIC ${sqlite_dir}/sqlite3.c)
target_include_directories(brindleiap_sqlite3 SYSTEM PUBLIC ${sqlite_dir})
# As Debian builds its libsqlite3: threads serialised, no extension loading from files.
target_compile_definitions(brindleiap_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
add_library(PkgConfig::SQLITE3 ALIAS brindleiap_sqlite3)

if(BRINDLEIAP_BUILD_TESTS)
  # Built with the MinGW toolchain like the programs it tests; static like them.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
