# Registers a GoogleTest program's tests with CTest, run once the program is built:
#   cmake -D EXE=<program> -D OUT=<file> -D DIR=<working folder> -D APART=<suites> -D FILTER=<filter>
#         -D PROPS=<properties> -P kv_suites.cmake
# The tests of one suite run together in one process, as "<suite>.* (<program>)": starting a
# test program under the sanitizers costs most of a second of processor time, more than most
# quick tests take. Each test of the suites named in APART ('|'-separated; "*" names them all)
# runs alone as "<suite>.<test>": tests that start programs or wait on them, so that CTest
# spreads them over the cores and times each one, and tests that fork, which needs a process
# with no other threads than its own; a test of those that skips shows as skipped. FILTER
# leaves tests out (a GoogleTest negative filter). PROPS ('|'-separated) are properties of every
# test registered.
cmake_minimum_required(VERSION 3.25)

set(filter)
if(FILTER)
  set(filter "--gtest_filter=${FILTER}")
endif()
execute_process(COMMAND "${EXE}" --gtest_list_tests ${filter} WORKING_DIRECTORY "${DIR}" TIMEOUT 120
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

get_filename_component(program "${EXE}" NAME)
set(script "")
function(kv_add name filter alone)
  set(skip "")
  if(alone)
    set(skip " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
  string(APPEND script "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==]${skip} ${PROPS})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" APART "${APART}")
string(REPLACE "|" " " PROPS "${PROPS}")
set(negative "")
if(FILTER MATCHES "^-")
  set(negative "${FILTER}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(together FALSE)
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^Running main|gtest_main")
    continue()
  endif()
  if(NOT line MATCHES "^  ")
    # A suite: "Suite." or "Prefix/Suite/0.  # TypeParam = ...".
    string(REGEX REPLACE "\\.( *#.*)?$" "" suite "${line}")
    string(REGEX REPLACE "/[0-9]+$" "" plain "${suite}")
    string(REGEX REPLACE "^.*/" "" plain "${plain}")
    if(plain IN_LIST APART OR "*" IN_LIST APART)
      set(together FALSE)
    else()
      set(together TRUE)
      kv_add("${suite}.* (${program})" "${suite}.*${negative}" FALSE)
    endif()
  elseif(NOT together)
    string(STRIP "${line}" test)
    string(REGEX REPLACE " +#.*" "" test "${test}")
    kv_add("${suite}.${test}" "${suite}.${test}" TRUE)
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
