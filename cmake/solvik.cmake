# Shared settings for every target of our own.

# solvik_target_options(<target>): warnings (errors when SOLVIK_WERROR is on).
function(solvik_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-missing-field-initializers)
  # GCC 12 at -O3 (Release) reports overlaps inside libstdc++'s own std::string
  # copies that cannot happen (GCC bugs 105329 and 105651, fixed in GCC 13), and
  # uninitialised std::string members of aggregates built from designated
  # initialisers. Lower optimisation levels keep both warnings.
  set(gcc12_o3 "$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>")
  target_compile_options(${target} PRIVATE "$<${gcc12_o3}:-Wno-restrict>"
    "$<${gcc12_o3}:-Wno-maybe-uninitialized>")
  if(SOLVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# solvik_library(<name> SOURCES ... [LIBS ...]): a static library of ours whose
# headers are included as "<folder>/<file>.h" from the repository root.
function(solvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  solvik_target_options(${name})
endfunction()

# solvik_add_test(<name> SOURCES ... [LIBS ...] [ENV ...]): one GoogleTest binary
# in build/tests, registered with CTest test by test.
function(solvik_add_test name)
  if(NOT SOLVIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  solvik_target_options(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60)
  # gtest_discover_tests splits a list-valued property into properties of its
  # own, so ENVIRONMENT would keep only its first variable: set it on every
  # discovered test from a file that CTest reads after the discovered list.
  set(env "SOLVIK_BUILD_DIR=${CMAKE_BINARY_DIR}" "SOLVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${ARG_ENV})
  # A cross build's tests start the build's own programs through the same
  # emulator as ctest (tests/support/process.cpp).
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    list(APPEND env "SOLVIK_TEST_EMULATOR=${emulator}")
  endif()
  set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${env_file}"
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${env}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
endfunction()

include(GoogleTest)
