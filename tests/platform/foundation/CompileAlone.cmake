# cmake -DCOMPILER=<c++> -DROOT=<source tree> -DSOURCES=<a;b;…> -P CompileAlone.cmake
# Compiles each source on its own (syntax only) and fails naming those that do not compile: the build
# combines sources in batches, where one file's includes cover another's, and a build without the
# batches (CMAKE_UNITY_BUILD=OFF) or a file moved to another batch would fail on it.
set(failed "")
foreach(source IN LISTS SOURCES)
  if(source STREQUAL "")
    continue()
  endif()
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -fsyntax-only -I${ROOT}
      -DPARLORA_BUILT_DISK_HELPER="" -DPARLORA_BUILD_TREE="" -DPARLORA_INSTALLED_BINDIR="" -DPARLORA_DISK_HELPER_FROM_BINDIR=""
      ${source}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    list(APPEND failed ${source})
    message("${source} does not compile on its own:\n${errors}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "not compiling on their own: ${failed}")
endif()
