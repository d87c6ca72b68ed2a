# Build conventions shared by every folder: warnings, sanitizers, and the
# functions that declare libraries, programs, tests and benchmarks.

# The compiler cache serves every checkout of the repository alike (CI clones afresh each
# time): paths under the checkout are hashed relative to it, and the working folder (which
# only the line tables name) is left out of the hash. The caller's own CCACHE_* settings win.
find_program(VOXL_CCACHE ccache)
if(VOXL_CCACHE)
  set(_voxl_ccache env)
  if(NOT DEFINED ENV{CCACHE_BASEDIR})
    list(APPEND _voxl_ccache "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}")
  endif()
  if(NOT DEFINED ENV{CCACHE_NOHASHDIR} AND NOT DEFINED ENV{CCACHE_HASHDIR})
    list(APPEND _voxl_ccache "CCACHE_NOHASHDIR=1")
  endif()
  list(APPEND _voxl_ccache "${VOXL_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_voxl_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_voxl_ccache})
endif()

if(VOXL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis under the sanitizers reports uninitialised reads inside the
  # standard library's own templates (std::function in <regex>, for one) that are not there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# ThreadSanitizer, for the libraries that share work between threads (scripts/test-tsan.sh).
if(VOXL_SANITIZE_THREAD)
  if(VOXL_SANITIZE)
    message(FATAL_ERROR "VOXL_SANITIZE and VOXL_SANITIZE_THREAD cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(PkgConfig REQUIRED)

set(VOXL_ROOT "${CMAKE_SOURCE_DIR}")

# Where scripts/setup.sh keeps npm packages and the public models the tests use; taken
# from the environment at the first configure and kept, so later re-runs agree.
if(DEFINED ENV{VOXL_CACHE_DIR} AND NOT "$ENV{VOXL_CACHE_DIR}" STREQUAL "")
  set(_voxl_cache_default "$ENV{VOXL_CACHE_DIR}")
else()
  set(_voxl_cache_default "${VOXL_ROOT}/.cache")
endif()
set(VOXL_CACHE_DIR "${_voxl_cache_default}" CACHE PATH "Download cache of npm packages and public models")

# Warnings for our own targets; third-party headers come in as system headers.
function(voxl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
    -Wno-missing-field-initializers)
  # GCC 12's optimiser reports overlapping copies inside libstdc++'s own std::string code
  # that cannot happen (GCC bug 105329); off for that compiler in optimised builds only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
  endif()
  if(VOXL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Adds every listed folder of the current directory that has a CMakeLists.txt.
function(voxl_add_subdirectories_if_present)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every immediate sub-folder that has a CMakeLists.txt, in name order.
function(voxl_add_all_subdirectories)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(dir IN LISTS children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
       AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# voxl_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One library per folder, includes rooted at the repository.
function(voxl_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${VOXL_ROOT}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  voxl_warnings(${name})
endfunction()

# voxl_program(<name> SOURCES ... [DEPS ...])
function(voxl_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${VOXL_ROOT}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  voxl_warnings(${name})
endfunction()

# voxl_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds] [RUN_SERIAL])
# A GoogleTest program, run by CTest as one test: its cases share one process, so the
# sanitizer runtime starts, and suite fixtures build their models, once per program rather
# than once per case. A single case runs with `bin/<name> --gtest_filter=Suite.case`.
# The sources compile in unity batches, which parse GoogleTest and the other heavy
# headers once per batch. TIMEOUT bounds the whole program (default 900 s);
# RUN_SERIAL: it runs alone (timing-sensitive work against shared services).
function(voxl_test name)
  if(NOT VOXL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  # Unity batches of eight sources, each a file that includes them by their path in the
  # repository: the same text in every clone, so the compiler cache serves them all.
  set(unity_sources)
  set(batch "")
  list(LENGTH ARG_SOURCES count)
  set(index 0)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source "${source}" ABSOLUTE)
    file(RELATIVE_PATH relative "${VOXL_ROOT}" "${source}")
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR index "${index} + 1")
    math(EXPR position "${index} % 8")
    if(position EQUAL 0 OR index EQUAL count)
      list(LENGTH unity_sources batches)
      set(unity "${CMAKE_CURRENT_BINARY_DIR}/${name}_unity/unity_${batches}.cpp")
      file(CONFIGURE OUTPUT "${unity}" CONTENT "${batch}" @ONLY)
      list(APPEND unity_sources "${unity}")
      set(batch "")
    endif()
  endforeach()
  add_executable(${name} ${unity_sources})
  target_include_directories(${name} PRIVATE "${VOXL_ROOT}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  voxl_warnings(${name})
  if(VOXL_SANITIZE)
    # The sanitizers check the code under test, built as the build type says; the tests'
    # own code compiles unoptimised, in half the time.
    target_compile_options(${name} PRIVATE -O0)
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  set_tests_properties(${name} PROPERTIES ${properties})
endfunction()

# voxl_benchmark(<name> SOURCES ... [DEPS ...]): built always, run by hand in Release.
function(voxl_benchmark name)
  if(NOT VOXL_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${VOXL_ROOT}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  voxl_warnings(${name})
endfunction()

# voxl_folder_library(<name> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# The library of the current folder: every .cpp here and under internal/, except
# *_test.cpp, *_benchmark.cpp and main.cpp.
function(voxl_folder_library name)
  file(GLOB sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp")
  list(FILTER sources EXCLUDE REGEX "(_test|_benchmark|/main)\\.cpp$")
  if(NOT sources)
    # A folder whose code has not arrived yet still offers its target.
    cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${VOXL_ROOT}")
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
    return()
  endif()
  voxl_library(${name} SOURCES ${sources} ${ARGN})
endfunction()

# voxl_folder_tests(<name> [DEPS ...] [LABELS ...] [TIMEOUT s])
# One test program for the folder, from every *_test.cpp in it.
function(voxl_folder_tests name)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(sources)
    voxl_test(${name} SOURCES ${sources} ${ARGN})
  endif()
endfunction()

# voxl_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer program, built only with
# -DVOXL_BUILD_FUZZERS=ON (clang). The code under test is compiled into it from its
# sources, so that it carries the fuzzer's coverage instrumentation.
option(VOXL_BUILD_FUZZERS "Build the libFuzzer targets (clang only)" OFF)
function(voxl_fuzzer name)
  if(NOT VOXL_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${VOXL_ROOT}")
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  voxl_warnings(${name})
endfunction()
