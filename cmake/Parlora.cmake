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
  # The folders reach the program at run time (testing/TestPaths.h): compiled in, they would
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

# parlora_batch_sources(): compiles each unity-build target's C++ files in batches of
# CMAKE_UNITY_BUILD_BATCH_SIZE, like CMake's own unity build, but through batch files that include
# their sources by relative path. CMake's batch files name every source by its absolute path, and
# the compiler cache hashes a batch file's text, so a clone in another folder missed the cache for
# every batch. Called once, after every module has been added.
function(parlora_batch_sources)
  set(targets "")
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(here DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${here})
    list(APPEND folders ${below})
  endwhile()

  # A file two targets of one folder share keeps its own compile in both: the marking below is
  # per folder, not per target.
  set(batchable "")
  set(shared "")
  set(seen "")
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    get_target_property(type ${target} TYPE)
    if(NOT unity OR type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(files "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      get_filename_component(file ${source} ABSOLUTE BASE_DIR ${source_dir})
      if(NOT EXISTS ${file})
        continue() # generated while building
      endif()
      set(excluded FALSE)
      foreach(property GENERATED SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS
                       COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_property(value SOURCE ${file} TARGET_DIRECTORY ${target} PROPERTY ${property})
        if(value)
          set(excluded TRUE)
        endif()
      endforeach()
      if(excluded)
        continue()
      endif()
      list(APPEND files ${file})
      set(key "${source_dir}|${file}")
      if(key IN_LIST seen)
        list(APPEND shared "${key}")
      endif()
      list(APPEND seen "${key}")
    endforeach()
    set(files_of_${target} ${files})
    list(APPEND batchable ${target})
  endforeach()

  foreach(target IN LISTS batchable)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(binary_dir ${target} BINARY_DIR)
    set(folder ${binary_dir}/${target}_batches)
    set(files "")
    foreach(file IN LISTS files_of_${target})
      if(NOT "${source_dir}|${file}" IN_LIST shared)
        list(APPEND files ${file})
      endif()
    endforeach()
    set(batch_files "")
    set(text "")
    set(count 0)
    set(index 0)
    list(LENGTH files total)
    foreach(file IN LISTS files)
      file(RELATIVE_PATH relative ${folder} ${file})
      string(APPEND text "#include \"${relative}\"\n")
      math(EXPR count "${count} + 1")
      math(EXPR total "${total} - 1")
      if(count EQUAL CMAKE_UNITY_BUILD_BATCH_SIZE OR total EQUAL 0)
        # Written only when its text changes, so a new configure does not rebuild the batch.
        file(CONFIGURE OUTPUT ${folder}/batch_${index}.cxx CONTENT "${text}" @ONLY)
        list(APPEND batch_files ${folder}/batch_${index}.cxx)
        set(text "")
        set(count 0)
        math(EXPR index "${index} + 1")
      endif()
      set_property(SOURCE ${file} TARGET_DIRECTORY ${target} PROPERTY HEADER_FILE_ONLY ON)
    endforeach()
    target_sources(${target} PRIVATE ${batch_files})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endforeach()
endfunction()
