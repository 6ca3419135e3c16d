# Compiles a copy of one real source with one fault written into it (or into a header it includes) and passes only
# where the compiler refuses it with every message expected: the proof that a fault a developer could make fails
# to build in every build, naming what is wrong, instead of compiling into something that runs.
#
#   cmake -DCOMPILER=<c++> -DFLAGS=<file> -DFAULTS=<file> -DFAULT=<name> -DSOURCE_DIR=<tree> -DWORK=<folder>
#         -P expect_compile_refusal.cmake
#
# FLAGS holds the compile flags of the sources' target, one a line; -Werror is left out, so that a refusal is an
# error in a build without it too. FAULTS sets, for each fault <name>, fault_<name>_file (the file to change,
# relative to the tree), fault_<name>_compile (the source to compile, where the file is a header it includes),
# fault_<name>_find (text found exactly once in the file), fault_<name>_replace and fault_<name>_expect (regular
# expressions the compiler's output must each match).
cmake_minimum_required(VERSION 3.25)
include("${FAULTS}")
set(file "${fault_${FAULT}_file}")
if(file STREQUAL "")
  message(FATAL_ERROR "no fault ${FAULT} in ${FAULTS}")
endif()
file(READ "${SOURCE_DIR}/${file}" text)
string(LENGTH "${fault_${FAULT}_find}" find_length)
string(FIND "${text}" "${fault_${FAULT}_find}" first)
string(FIND "${text}" "${fault_${FAULT}_find}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "${file} no longer holds the text this fault changes exactly once; change the fault with it")
endif()
string(REPLACE "${fault_${FAULT}_find}" "${fault_${FAULT}_replace}" changed "${text}")

file(REMOVE_RECURSE "${WORK}")
set(overlay "${WORK}/overlay")
set(include_first)
if(DEFINED fault_${FAULT}_compile)
  # A header: the changed copy stands first on the include path, under the name its includers give it.
  string(REGEX REPLACE "^libs/" "" included "${file}")
  file(WRITE "${overlay}/${included}" "${changed}")
  set(include_first "-I${overlay}")
  set(source "${SOURCE_DIR}/${fault_${FAULT}_compile}")
else()
  get_filename_component(name "${file}" NAME)
  set(source "${WORK}/${name}")
  file(WRITE "${source}" "#line 1 \"${SOURCE_DIR}/${file}\"\n${changed}")
endif()

file(STRINGS "${FLAGS}" flags)
list(FILTER flags EXCLUDE REGEX "^(-Werror)?$")
execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C "${COMPILER}" ${include_first} ${flags} -fsyntax-only
                        "${source}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "${FAULT}: ${file} compiled with the fault in it:\n${fault_${FAULT}_replace}")
endif()
foreach(expected IN LISTS fault_${FAULT}_expect)
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${FAULT}: refused, but without the message expected (${expected}):\n${out}")
  endif()
endforeach()
message(STATUS "${FAULT}: refused, naming it")
