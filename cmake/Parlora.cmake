# Shared helpers for Parlora's modules.

# parlora_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included from the repository root
# ("platform/ml/MLModel.h").
function(parlora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# parlora_test(<name> LABEL <label> SOURCES ... [LIBS ...])
# One GoogleTest executable per module, registered as one CTest test carrying
# the label, so `ctest -L <label>` runs just that module.
function(parlora_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} parlora_test_support parlora_test_skip_report
    GTest::gtest GTest::gmock Threads::Threads)
  # The code under test is in the libraries, optimised as shipped; the test files themselves are
  # mostly assertion macros, which -O2 takes a third longer to compile for no gain in a test run.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(TARGET parlora_test_models)
    add_dependencies(${name} parlora_test_models)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # Beside its subsystem label, a test carries the path of the module it tests ("engine/decoding"),
  # read off its folder under tests/, so `ctest -L app/services/speech` finds it by path.
  file(RELATIVE_PATH module_path ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  set(labels ${ARG_LABEL})
  if(NOT module_path MATCHES "^\\.\\.")
    list(APPEND labels ${module_path})
  endif()
  # The folders reach the program at run time (tests/support/TestPaths.h): compiled in, they would
  # tie the compiler cache to this checkout's path. A module that skipped cases and failed none
  # prints the "module:" line (tests/support/SkipReport.h).
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=UTC;LC_ALL=C.UTF-8;PARLORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};PARLORA_BINARY_DIR=${CMAKE_BINARY_DIR}"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\] module:")
endfunction()

# parlora_bench(<name> SOURCES ... [LIBS ...]): built with the project, never run by the tests.
function(parlora_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} parlora_test_paths benchmark::benchmark Threads::Threads)
  if(TARGET parlora_test_models)
    add_dependencies(${name} parlora_test_models)
  endif()
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(parlora_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
