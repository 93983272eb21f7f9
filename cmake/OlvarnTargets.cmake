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

# olvarn_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per subsystem folder; its headers are included as "<folder>/<file>.hpp".
function(olvarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  olvarn_warnings(${name})
endfunction()

# olvarn_test(<name> SOURCES ... DEPS ... LABELS ... [ENV ...])
# A GoogleTest binary registered with CTest under the given labels (unit, net, audio, gui, e2e).
function(olvarn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  olvarn_warnings(${name})
  # Test code itself needs no heavy optimisation (the libraries under test keep theirs); -O1 halves
  # the compile time of a test file.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()
