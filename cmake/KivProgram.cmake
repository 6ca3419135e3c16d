# kiv_program(NAME LIBRARY DEPS... [TEST_DEPS...]) builds the program NAME from main.cpp in the current folder,
# and the static library LIBRARY from every other .cpp below it except *_test.cpp, so that tests link the
# program's logic; the *_test.cpp files form the test binary LIBRARY_tests. Sources include "<folder>/x.hpp"
# with apps/ on the include path. A folder without main.cpp yet builds only the library and its tests.
function(kiv_program name library)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(NOT src STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  add_library(${library} STATIC ${lib_sources})
  target_include_directories(${library} PUBLIC "${CMAKE_SOURCE_DIR}/apps")
  target_link_libraries(${library} PUBLIC ${ARG_DEPS})
  kiv_warnings(${library})
  kiv_unity(${library})
  kiv_precompile_headers(${library})
  if(library IN_LIST KIV_SANITIZE_FULL)
    kiv_sanitize_fully(${library})
  endif()
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
    add_executable(${name} main.cpp)
    target_link_libraries(${name} PRIVATE ${library})
    # Every shared library loaded costs each process start; load only those the program calls.
    target_link_options(${name} PRIVATE LINKER:--as-needed)
    kiv_warnings(${name})
  endif()
  kiv_split_crash_children(test_sources child_sources ${test_sources})
  if(KIV_BUILD_TESTS AND test_sources)
    add_executable(${library}_tests ${test_sources})
    target_link_libraries(${library}_tests PRIVATE ${library} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${library}_tests PRIVATE KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    kiv_warnings(${library}_tests)
    kiv_test_build(${library}_tests)
    kiv_add_gtest(${library}_tests)
    if(child_sources)
      kiv_crash_children(${library}_tests SOURCES ${child_sources} LIBRARIES ${library} ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()

# kiv_lean_start(TARGET LIBS...) links a program so that a process start loads no shared library but libc: each one
# loaded costs every start of a program that runs once per command (libstdc++ and libfmt alone about 1 ms).
# libstdc++ and libgcc are linked statically, fmt's and toml++'s out-of-line definitions are compiled in, and the
# static archives of PCRE2, libyaml, cmark-gfm and libcrypto follow LIBS (the program's libraries that call them) but
# come before the shared libraries on the link line, so that --as-needed drops the latter.
function(kiv_lean_start target)
  target_link_libraries(${target} PRIVATE ${ARGN})
  target_sources(${target} PRIVATE "${CMAKE_SOURCE_DIR}/cmake/fmt_definitions.cpp"
                                   "${CMAKE_SOURCE_DIR}/cmake/toml_definitions.cpp")
  # Relative relocations packed (DT_RELR): the loader fixes up the position-independent image in far fewer steps.
  # GNU ld: the only linker here that packs relative relocations (a later -fuse-ld overrides the tree's).
  target_link_options(${target} PRIVATE -fuse-ld=bfd -static-libstdc++ -static-libgcc LINKER:-z,pack-relative-relocs)
  foreach(archive libpcre2-8.a libyaml.a libcmark-gfm-extensions.a libcmark-gfm.a libcrypto.a)
    string(MAKE_C_IDENTIFIER "KIV_STATIC_${archive}" var)
    find_library(${var} ${archive})
    if(${var})
      target_link_libraries(${target} PRIVATE "${${var}}")
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
endfunction()
