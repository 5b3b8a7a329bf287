# Shared build helpers: third-party lookups and the per-folder library/test rules.

option(VESSOR_TESTS "Build the test executables" ON)
# A unity build compiles a target's sources in batches of eight, one translation
# unit each: g++ then compiles the inline code of the headers they share (the JSON
# library and GoogleTest above all) once per batch. A name of internal linkage is
# therefore unique within its library or test executable, or a batch would see two
# of it (or, with other parameters, quietly call the other file's).
option(VESSOR_UNITY "Unity builds of the libraries and test executables" OFF)
function(vessor_unity target)
  if(NOT VESSOR_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  # g++ takes a source included into a batch for a header, and warns of each of its
  # types that holds a type of its anonymous namespace; a source is in one batch only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
# Not under Wine: a Windows test executable lists its tests with CR LF line ends,
# which CMake's GoogleTest module takes into the suite names, and every case would
# pay for a Wine process start.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(_vessor_per_case OFF)
else()
  set(_vessor_per_case ON)
endif()
option(VESSOR_TEST_PER_CASE "One CTest entry per test case instead of per test executable"
  ${_vessor_per_case})
include(GoogleTest)

find_package(Threads REQUIRED)
if(CMAKE_CROSSCOMPILING AND WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/vessor_cross_deps.cmake)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(Boost 1.74 REQUIRED)
endif()

if(NOT TARGET GTest::gmock_main)
  find_package(GTest REQUIRED)
endif()

# Sources of one folder: every .cpp except tests and the other platform's files.
function(vessor_folder_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(result "")
  foreach(f IN LISTS all)
    get_filename_component(name ${f} NAME)
    if(name MATCHES "_test\\.cpp$")
      continue()
    endif()
    if(WIN32 AND name MATCHES "_posix\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND name MATCHES "_win32\\.cpp$")
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(vessor_folder_tests out dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(${out} ${tests} PARENT_SCOPE)
endfunction()

# One static library per folder; an empty folder gives an interface library so
# dependants can link it before it has code.
function(vessor_folder_library name dir)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  vessor_folder_sources(srcs ${dir})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
    vessor_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# Registers the GoogleTest executable TARGET with CTest. With VESSOR_TEST_PER_CASE
# every test is an entry of its own, "<NAME>.<Suite>.<Test>", so a failure names
# its test; the list is read from the executable when CTest starts (PRE_TEST: the
# Windows executables can only be listed under Wine, whose prefix scripts/test makes
# after the build). Otherwise the executable is one entry, NAME. FILTER is a gtest
# filter (one executable can give several registrations that split its tests);
# parameterised cases are named by their index (their values can be raw bytes);
# PROPERTIES go to every entry. A TIMEOUT names the whole executable's bound: one
# case gets at most VESSOR_CASE_TIMEOUT seconds (its slowest takes well under a
# tenth of that on a loaded machine), so a hang costs a run minutes, not ten.
set(VESSOR_CASE_TIMEOUT 300)
function(vessor_add_gtest target)
  cmake_parse_arguments(ARG "" "NAME;FILTER" "PROPERTIES" ${ARGN})
  if(NOT ARG_NAME)
    set(ARG_NAME ${target})
  endif()
  if(VESSOR_TEST_PER_CASE)
    list(FIND ARG_PROPERTIES TIMEOUT at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET ARG_PROPERTIES ${at} seconds)
      if(seconds GREATER VESSOR_CASE_TIMEOUT)
        list(REMOVE_AT ARG_PROPERTIES ${at})
        list(INSERT ARG_PROPERTIES ${at} ${VESSOR_CASE_TIMEOUT})
      endif()
    endif()
    set(filter "")
    if(ARG_FILTER)
      set(filter TEST_FILTER ${ARG_FILTER})
    endif()
    gtest_discover_tests(${target} TEST_PREFIX ${ARG_NAME}. ${filter} NO_PRETTY_TYPES NO_PRETTY_VALUES
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${ARG_PROPERTIES})
  else()
    set(filter "")
    if(ARG_FILTER)
      set(filter --gtest_filter=${ARG_FILTER})
    endif()
    add_test(NAME ${ARG_NAME} COMMAND ${target} ${filter} --gtest_output=xml:${ARG_NAME}.xml)
    set_tests_properties(${ARG_NAME} PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()

# Precompiled headers, each target its own (their flags differ): the JSON library
# reaches nearly every source above the platform layer through json_utils.h, and
# GoogleTest every test source. A target of one or two sources gains nothing.
set(VESSOR_JSON_PCH <nlohmann/json.hpp>)
set(VESSOR_TEST_PCH <gmock/gmock.h> <gtest/gtest.h>)
function(vessor_test_pch target)
  get_target_property(srcs ${target} SOURCES)
  list(LENGTH srcs count)
  if(count GREATER 2)
    target_precompile_headers(${target} PRIVATE ${VESSOR_TEST_PCH})
  endif()
endfunction()

# One test executable per folder; WINDOWS_FILTER: the cases (a GoogleTest filter)
# the Windows tree runs of it.
function(vessor_folder_test_exe name dir)
  cmake_parse_arguments(ARG "" "WINDOWS_FILTER" "LINK" ${ARGN})
  vessor_folder_tests(tests ${dir})
  if(NOT tests OR NOT VESSOR_TESTS)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gmock_main)
  vessor_test_pch(${name})
  vessor_unity(${name})
  set(filter "")
  if(WIN32 AND ARG_WINDOWS_FILTER)
    set(filter FILTER ${ARG_WINDOWS_FILTER})
  endif()
  vessor_add_gtest(${name} ${filter} PROPERTIES TIMEOUT 600)
endfunction()

# The Windows programs that ship leave out their symbol tables in Release builds
# (a third of their size); the native Release tree keeps them for profiling.
function(vessor_strip_shipped target)
  if(WIN32)
    target_link_options(${target} PRIVATE $<$<CONFIG:Release>:-s>)
  endif()
endfunction()
