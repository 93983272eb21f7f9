# Common settings for every target of the project.
function(olvarn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                         -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
                         -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
                         # g++ 12 reports the frames of coroutines returning Asio awaitables as freed by
                         # a mismatched operator delete; Asio allocates and frees them as a pair.
                         -Wno-mismatched-new-delete)
  if(OLVARN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Precompiled headers (OLVARN_PCH): the headers most units share are compiled once per set and
# reused by every target of that set. Two sets, because a precompiled header serves only units
# compiled with the same optimisation level and macros:
#   olvarn_pch_src   the libraries and the test support libraries: the standard library,
#                    nlohmann-json, tl::expected and fmt (cmake/pch/src.hpp);
#   olvarn_pch_test  the test executables (-O1): the same and GoogleTest with GoogleMock
#                    (cmake/pch/test.hpp), defined in tests/CMakeLists.txt.
# Every unit of a consumer sees the whole set, so the macros those headers test are the same for
# all consumers (olvarn_pch_usage). g++ refuses a precompiled header built with other macros or
# options with -Winvalid-pch, which -Werror turns into an error: a mismatch shows rather than
# silently costing the time again.
add_library(olvarn_pch_usage INTERFACE)
target_compile_definitions(olvarn_pch_usage INTERFACE FMT_SHARED)
target_compile_options(olvarn_pch_usage INTERFACE -pthread)

# olvarn_use_pch(<target> <set>): the target's units start from the precompiled set <set>.
function(olvarn_use_pch target set)
  if(OLVARN_PCH AND TARGET ${set})
    target_link_libraries(${target} PRIVATE olvarn_pch_usage)
    target_precompile_headers(${target} REUSE_FROM ${set})
  endif()
endfunction()

# olvarn_pch_set(<name> <header> [DEPS ...]): a target that only compiles the precompiled header
# <header> (a file under cmake/pch/) for the units that reuse it.
function(olvarn_pch_set name header)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT OLVARN_PCH)
    return()
  endif()
  add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE olvarn_pch_usage ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/${header})
  olvarn_warnings(${name})
endfunction()

# olvarn_unity(<target>): the target's units compile in batches of OLVARN_UNITY_BATCH (OLVARN_UNITY).
# Units of one target then share one scope: helpers of their anonymous namespaces need distinct
# names. A unit that must compile alone says so with SKIP_UNITY_BUILD_INCLUSION.
function(olvarn_unity target)
  if(NOT OLVARN_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${OLVARN_UNITY_BATCH})
  # In a batch every unit is an included file, and g++ 12 then reports each coroutine frame that
  # holds a lambda or a type of the unit's anonymous namespace as having no linkage; such a type is
  # local to its unit either way.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# olvarn_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per subsystem folder; its headers are included as "<folder>/<file>.hpp".
function(olvarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  olvarn_warnings(${name})
  olvarn_use_pch(${name} olvarn_pch_src)
  olvarn_unity(${name})
endfunction()

# olvarn_test_code(<target>): the options of test code (the libraries under test keep theirs). It
# needs no heavy optimisation: -O1 halves the compile time of a test file. Its line tables cost about
# a quarter of what is left (a test's own failures carry their file and line without them), so they
# are only there with OLVARN_TEST_LINE_TABLES, for debugging a test.
function(olvarn_test_code target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -O1)
    if(NOT OLVARN_TEST_LINE_TABLES)
      target_compile_options(${target} PRIVATE -g0)
    endif()
  endif()
endfunction()

# olvarn_test_filter(<out> <sources>...): a GoogleTest filter that selects the tests the sources
# define: "Suite.*" for each suite of TEST/TEST_F, "Prefix/Suite.*" for each instantiation of a
# parameterised suite. Fails the configuration when the sources define no test.
function(olvarn_test_filter out)
  set(patterns "")
  foreach(src ${ARGN})
    get_filename_component(path ${src} ABSOLUTE)
    file(STRINGS ${path} lines REGEX "^[ \t]*(TEST|TEST_F|INSTANTIATE_TEST_SUITE_P)\\([ \t]*[A-Za-z0-9_]+[ \t]*,")
    foreach(line ${lines})
      string(REGEX MATCH "^[ \t]*([A-Z_]+)\\([ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]*)" found "${line}")
      if(CMAKE_MATCH_1 STREQUAL "INSTANTIATE_TEST_SUITE_P")
        list(APPEND patterns "${CMAKE_MATCH_2}/${CMAKE_MATCH_3}.*")
      else()
        list(APPEND patterns "${CMAKE_MATCH_2}.*")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  if(NOT patterns)
    message(FATAL_ERROR "olvarn_test: no test suite found in ${ARGN}")
  endif()
  list(JOIN patterns ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# olvarn_test(<name> SOURCES ... DEPS ... LABELS ... [ENV ...] [TIMEOUT s] [GROUP <executable>])
# A GoogleTest binary registered with CTest under the given labels (unit, net, audio, gui, e2e).
# With GROUP, the sources join the folder's shared test executable <executable> (created by its
# first member) instead of one of their own, and the CTest test <name> runs that executable with
# a filter of the suites its sources define: each test still runs, fails and is labelled on its
# own, while the group's units compile together, in place of each parsing the same headers. A
# suite name belongs to one member of a group; settings that the members need at compile time
# (definitions, dependencies) go on the group's target.
function(olvarn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;GROUP" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  set(exe ${name})
  if(ARG_GROUP)
    set(exe ${ARG_GROUP})
  endif()
  if(NOT TARGET ${exe})
    add_executable(${exe} ${ARG_SOURCES})
    target_link_libraries(${exe} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    olvarn_warnings(${exe})
    olvarn_test_code(${exe})
    olvarn_use_pch(${exe} olvarn_pch_test)
    olvarn_unity(${exe})
  else()
    target_sources(${exe} PRIVATE ${ARG_SOURCES})
  endif()
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_GROUP)
    olvarn_test_filter(filter ${ARG_SOURCES})
    # Two members that claimed one suite would each run the other's tests too.
    get_property(claimed TARGET ${exe} PROPERTY OLVARN_GROUP_SUITES)
    string(REPLACE ":" ";" suites "${filter}")
    foreach(suite ${suites})
      if(suite IN_LIST claimed)
        message(FATAL_ERROR "olvarn_test: suite ${suite} of ${name} is already in the group ${exe}")
      endif()
    endforeach()
    set_property(TARGET ${exe} APPEND PROPERTY OLVARN_GROUP_SUITES ${suites})
    add_test(NAME ${name} COMMAND ${exe} --gtest_brief=1 --gtest_filter=${filter})
  else()
    add_test(NAME ${name} COMMAND ${exe} --gtest_brief=1)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

# olvarn_lookup_order(<target>): the window programs name first, among the libraries they load,
# those that most symbol lookups end in. The dynamic linker resolves each symbol by walking the
# loaded libraries in order, some two hundred once WebKit's own are in, and at start-up it
# resolves about eighty thousand: half of them are a speech-synthesis voice of WebKit's binding
# its own tables through that walk, and most of the rest end in the C and C++ runtimes, GLib and
# the engine. Named first, their lookups end within a few steps; the libraries keep their order
# among themselves, so no symbol resolves elsewhere than before. A library not installed is left
# out.
function(olvarn_lookup_order target)
  set(first libflite_cmu_time_awb.so.1 libwebkit2gtk-4.1.so.0 libjavascriptcoregtk-4.1.so.0 libcrypto.so.3
            libgio-2.0.so.0 libgobject-2.0.so.0 libglib-2.0.so.0 libstdc++.so.6 libc.so.6)
  set(options "LINKER:--push-state,--no-as-needed")
  foreach(name IN LISTS first)
    find_library(OLVARN_LOOKUP_${name} NAMES ${name} NO_CACHE)
    if(OLVARN_LOOKUP_${name})
      list(APPEND options "-l:${name}")
    endif()
  endforeach()
  list(APPEND options "LINKER:--pop-state")
  target_link_options(${target} PRIVATE ${options})
endfunction()
