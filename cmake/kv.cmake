# kv_file_namespaces(<target>): the target's files keep their own helpers in `namespace KV_UNITY_ID`,
# a namespace of each file's own when the files are compiled in batches (KV_UNITY), and the
# file's anonymous namespace when each is compiled alone.
function(kv_file_namespaces target)
  if(CMAKE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_UNIQUE_ID KV_UNITY_ID)
  else()
    target_compile_definitions(${target} PRIVATE KV_UNITY_ID=)
  endif()
endfunction()

# kv_library(NAME <name> [SOURCES ...] [DEPS ...] [PKG ...])
# A static library from <folder>/src (recursively) unless SOURCES are given.
# Headers are included from the project root: #include "core/src/error.h".
function(kv_library)
  cmake_parse_arguments(KV "" "NAME" "SOURCES;DEPS;PKG" ${ARGN})
  if(NOT KV_SOURCES)
    file(GLOB_RECURSE KV_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  endif()
  add_library(${KV_NAME} STATIC ${KV_SOURCES})
  target_include_directories(${KV_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${KV_NAME} PUBLIC ${KV_DEPS} Threads::Threads)
  foreach(pkg ${KV_PKG})
    string(MAKE_C_IDENTIFIER "kvpkg_${pkg}" var)
    pkg_check_modules(${var} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${KV_NAME} PUBLIC PkgConfig::${var})
  endforeach()
endfunction()

# kv_tests(<library> [DEPS ...] [TIMEOUT seconds] [APART suites...] [ALONE tests...]): one
# GoogleTest program from <folder>/tests/*_test.cpp, registered with CTest one suite at a time
# (cmake/kv_suites.cmake). Test data lives beside the tests; KV_TEST_DATA names the folder.
# Each test of the APART suites, which start programs, wait on them or fork, is registered
# alone. The ALONE tests wait on the program's background work (which runs at the lowest
# priority): CTest runs them first, with no other test beside them, so that the others' work
# can't starve it.
function(kv_tests lib)
  if(NOT KV_TESTS)
    return()
  endif()
  cmake_parse_arguments(KV "" "TIMEOUT" "DEPS;SOURCES;ALONE;APART" ${ARGN})
  if(NOT KV_TIMEOUT)
    set(KV_TIMEOUT 300)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  if(KV_ALONE)
    list(JOIN KV_ALONE ":" alone)
    set(discover_filter "-${alone}")
  endif()
  set(apart ${KV_APART})
  kv_test_program(${lib}_tests "${srcs};${KV_SOURCES}" "${lib};${KV_DEPS}" TIMEOUT ${KV_TIMEOUT})
  foreach(test IN LISTS KV_ALONE)
    add_test(NAME ${test} COMMAND ${lib}_tests --gtest_filter=${test})
    set_tests_properties(${test} PROPERTIES RUN_SERIAL ON COST 1000 TIMEOUT ${KV_TIMEOUT})
  endforeach()
endfunction()

# What a test of each program takes, roughly, in seconds of a run on two cores under the
# sanitizers. CTest starts the costliest tests first when it has no times of its own yet (a
# fresh build tree): programs whose tests start kelvarun, kvtool and kvrelay again and again
# go before the quick ones, so that none of them is left to run alone at the end while the
# other cores idle. Once a run has finished, CTest orders by the times it measured.
set(KV_TEST_COSTS
  mount_tests 22 remote_tests 16 tray_tests 16 p2p_stress 16 library_stress 12 listing_stress 12
  readdir_stress 12 bridge_stress_tests 12 control_stress 12 p2p_tests 9 index_tests 8 speech_tests 6
  preview_tests 6 platform_tests 4 semantic_tests 4 vision_tests 4 nfs_tests 3 library_tests 3 account_tests 3
  media_tests 2 core_tests 1)

# kv_test_program(<name> <sources> <deps> <test properties>...): a GoogleTest program of this
# folder whose tests are registered with CTest; test data lives in the folder's tests/data.
function(kv_test_program name sources deps)
  # Every test program runs on drive places of its own (core/tests/drive_places.h).
  set(places "${PROJECT_SOURCE_DIR}/core/tests/drive_places_env.cpp")
  set_source_files_properties(${places} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  add_executable(${name} ${sources} ${places})
  kv_file_namespaces(${name})
  target_link_libraries(${name} PRIVATE ${deps} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KV_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    KV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(cost 2)
  list(FIND KV_TEST_COSTS ${name} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET KV_TEST_COSTS ${at} cost)
  endif()
  # Registered once the program is built, from its own list of tests.
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  string(REPLACE ";" "|" props "COST;${cost};${ARGN}")
  string(REPLACE ";" "|" apart_suites "${apart}")
  add_custom_command(TARGET ${name} POST_BUILD BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}" "-DEXE=$<TARGET_FILE:${name}>" "-DOUT=${tests_file}" "-DDIR=${CMAKE_CURRENT_BINARY_DIR}"
            "-DAPART=${apart_suites}" "-DFILTER=${discover_filter}" "-DPROPS=${props}"
            -P "${PROJECT_SOURCE_DIR}/cmake/kv_suites.cmake"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n  include(\"${tests_file}\")\nelse()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# kv_fuzz(<library> [DEPS ...]): one libFuzzer program per <folder>/fuzz/*_fuzz.cpp, built only
# in the fuzzing tree (clang, -DKV_FUZZ=ON). A folder <folder>/fuzz/<name>_corpus holds its seeds.
function(kv_fuzz lib)
  if(NOT KV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(KV "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${lib} ${KV_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # A fuzzing program is a file or two; some take sources of their library beside their own.
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    set_property(GLOBAL APPEND PROPERTY KV_FUZZ_TARGETS "${name}|${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}_corpus")
    list(APPEND names ${name})
  endforeach()
  # Seeds in a folder no program is named for would never be read.
  file(GLOB corpora LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_corpus)
  foreach(corpus ${corpora})
    get_filename_component(folder ${corpus} NAME)
    string(REGEX REPLACE "_corpus$" "" owner ${folder})
    if(NOT owner IN_LIST names)
      message(FATAL_ERROR "${corpus}: no fuzzing program ${owner}.cpp reads these seeds")
    endif()
  endforeach()
endfunction()

# kv_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program, built only with -DKV_BENCH=ON.
function(kv_bench name)
  if(NOT KV_BENCH)
    return()
  endif()
  cmake_parse_arguments(KV "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${KV_SOURCES})
  target_link_libraries(${name} PRIVATE ${KV_DEPS} benchmark::benchmark)
endfunction()

# kv_tsan(<target>...): targets that the ThreadSanitizer tree builds (a program a stress test starts).
function(kv_tsan)
  set_property(GLOBAL APPEND PROPERTY KV_TSAN_TARGETS ${ARGN})
endfunction()

# kv_stress_tests(<name> SOURCES ... [DEPS ...]): a GoogleTest program of stress tests for code that
# runs on several threads or serves strangers. It runs with the other tests in every tree, and its
# tests carry the label "tsan": scripts/tsan builds it with ThreadSanitizer and runs it again there.
function(kv_stress_tests name)
  if(NOT KV_TESTS)
    return()
  endif()
  cmake_parse_arguments(KV "" "" "SOURCES;DEPS" ${ARGN})
  set(apart "*")
  kv_test_program(${name} "${KV_SOURCES}" "${KV_DEPS}" TIMEOUT 300 LABELS tsan)
  kv_tsan(${name})
endfunction()
