# Shared helpers for Parlora's modules.

# Precompiled headers. The standard library, JSON, GoogleTest, QtCore and libtorch headers cost
# seconds per file while our own code costs fractions of one, so each is parsed once per family of
# targets instead of once per file. A family is a small target whose precompiled header the others
# reuse; GCC accepts a precompiled header only under the code model and definitions it was made
# with, so libraries (-fPIC) and programs (-fPIE), Qt users and libtorch users (its ABI definition)
# each have their own. -Winvalid-pch (CMake adds it) turns a wrong pick into a build error.
set(PARLORA_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <future> <limits> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <stdexcept> <stop_token> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector>)
set(PARLORA_PCH_QT <QObject> <QString> <QStringList> <QVariant> <QVariantMap> <QDateTime> <QTimer>
  <QThread> <QThreadPool> <QPointer> <QCoreApplication> <QMetaObject> <QUrl> <QDir>)
set(PARLORA_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# parlora_pch_families(): makes the families; called once, before the modules.
function(parlora_pch_families)
  set(dir ${CMAKE_BINARY_DIR}/pch)
  file(WRITE ${dir}/library.cpp "// The precompiled header is all this file is for.\n")
  file(WRITE ${dir}/program.cpp "int main() { return 0; }\n")
  set(json <nlohmann/json.hpp>)
  foreach(kind lib qtlib torchlib exe qtexe torchexe bench qtbench)
    if(kind MATCHES "lib$")
      add_library(parlora_pch_${kind} STATIC EXCLUDE_FROM_ALL ${dir}/library.cpp)
    else()
      add_executable(parlora_pch_${kind} EXCLUDE_FROM_ALL ${dir}/program.cpp)
    endif()
    set(headers ${PARLORA_PCH_STD})
    if(kind MATCHES "^torch")
      target_link_libraries(parlora_pch_${kind} PRIVATE ${TORCH_LIBRARIES})
      list(APPEND headers <torch/script.h>)
    else()
      target_link_libraries(parlora_pch_${kind} PRIVATE nlohmann_json::nlohmann_json)
      list(APPEND headers ${json})
    endif()
    if(kind MATCHES "^qt")
      target_link_libraries(parlora_pch_${kind} PRIVATE Qt6::Core)
      list(APPEND headers ${PARLORA_PCH_QT})
    endif()
    if(kind MATCHES "exe$" AND NOT kind MATCHES "^torch")
      target_link_libraries(parlora_pch_${kind} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers ${PARLORA_PCH_TEST})
    elseif(kind MATCHES "bench$")
      target_link_libraries(parlora_pch_${kind} PRIVATE benchmark::benchmark)
      list(APPEND headers <benchmark/benchmark.h>)
    endif()
    target_precompile_headers(parlora_pch_${kind} PRIVATE ${headers})
  endforeach()
endfunction()

# parlora_use_pch(<target> <lib|exe|bench> [LIBS ...]): the target reuses the family that fits what
# it links: libtorch first (its definitions change the standard library's), then Qt, then plain.
# Test programs (exe) and benchmarks (bench) differ in GoogleTest's definitions.
function(parlora_use_pch target kind)
  set(family ${kind})
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^Qt6::" OR lib MATCHES "^app_" OR lib MATCHES "^parlora_ui")
      set(family qt${kind})
    endif()
  endforeach()
  if("torch" IN_LIST ARGN)
    set(family torchexe)
    if(kind STREQUAL "lib")
      set(family torchlib)
    endif()
    # libtorch's precompiled header is half a gigabyte: a file that never includes libtorch spends
    # more time carrying it than it would parsing its own few headers, so only libtorch's users get it.
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      get_filename_component(path ${source} ABSOLUTE)
      file(STRINGS ${path} torch_includes REGEX "#include [<\"](torch/|ATen/|c10/|platform/ml/MLStateStorage\\.h|tests/tools/convert-whisper/WhisperReference\\.h)")
      if(NOT torch_includes)
        set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
  target_precompile_headers(${target} REUSE_FROM parlora_pch_${family})
endfunction()

# parlora_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose headers are included from the repository root
# ("platform/ml/MLModel.h").
function(parlora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  parlora_use_pch(${name} lib ${ARG_DEPS} ${ARG_PRIVATE_DEPS})
endfunction()

# parlora_test(<name> LABEL <label> SOURCES ... [LIBS ...])
# One GoogleTest executable per module, registered as one CTest test carrying
# the label, so `ctest -L <label>` runs just that module.
function(parlora_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} parlora_test_support parlora_test_skip_report
    GTest::gtest GTest::gmock Threads::Threads)
  parlora_use_pch(${name} exe ${ARG_LIBS})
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
  parlora_use_pch(${name} bench ${ARG_LIBS})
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
