# Every third-party library the tree links, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(tomlplusplus REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark-gfm)
# Asio and Beast, header-only: the event-driven HTTP server of kiv-mcp.
find_package(Boost 1.74 REQUIRED)
find_library(CMARK_EXTENSIONS_LIB cmark-gfm-extensions REQUIRED)
if(KIV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KIV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The pinned SQLite amalgamation, unpacked by scripts/fetch-deps.sh after its digest was checked.
set(KIV_DEPS_DIR "${CMAKE_SOURCE_DIR}/.deps" CACHE PATH "Unpacked pinned dependencies")
if(NOT EXISTS "${KIV_DEPS_DIR}/sqlite3/sqlite3.c")
  message(FATAL_ERROR "pinned SQLite is missing: run scripts/install-deps.sh (or scripts/fetch-deps.sh) first")
endif()
add_library(kiv_sqlite3 STATIC "${KIV_DEPS_DIR}/sqlite3/sqlite3.c")
target_include_directories(kiv_sqlite3 SYSTEM PUBLIC "${KIV_DEPS_DIR}/sqlite3")
target_compile_definitions(kiv_sqlite3 PUBLIC
  SQLITE_THREADSAFE=1
  SQLITE_DQS=0
  SQLITE_ENABLE_FTS5
  SQLITE_DEFAULT_FOREIGN_KEYS=1
  SQLITE_OMIT_LOAD_EXTENSION)
# Only the library itself needs to know: the page counts per table that the doctor reports; the pages
# of a held read that a backup exports (sqlite_dbpage); the state of a held read joined by a second
# connection (snapshots), so that a backup's integrity check runs beside its copy; temporary files kept
# in memory by default on
# every connection (the store's own set it too), never in the system's temporary folder; and no memory
# statistics, which nothing reads and which take one lock of the whole process for every allocation, so
# that the reads of a server's threads, each opening its store, ran nearly one at a time.
target_compile_definitions(kiv_sqlite3 PRIVATE SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ENABLE_DBPAGE_VTAB
                                               SQLITE_ENABLE_SNAPSHOT SQLITE_TEMP_STORE=2
                                               SQLITE_DEFAULT_MEMSTATUS=0)
# The largest file of the build by far: no debug information (its stacks are SQLite's, not ours),
# and in the sanitizer tree the sanitizer build's own level rather than -O2.
if(KIV_SANITIZE)
  target_compile_options(kiv_sqlite3 PRIVATE -w -g0)
else()
  target_compile_options(kiv_sqlite3 PRIVATE -w -O2 -g0)
endif()
set_target_properties(kiv_sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(kiv_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
