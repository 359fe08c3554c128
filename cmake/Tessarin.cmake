# tessarin_sources(VAR DIR...): every .cpp below the given folders (new files are picked up on the next build).
function(tessarin_sources out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Instrumented programs run several times slower: test_calibration (its grid corrections' Radon line searches
# run on one thread) took 47 minutes beside the other programs.
if(TESSARIN_SANITIZE)
  set(TESSARIN_TEST_TIMEOUT 7200)
else()
  set(TESSARIN_TEST_TIMEOUT 900)
endif()
set(TESSARIN_TEST_UNITY_BATCH 8 CACHE STRING "Test units compiled together (0: all of a program, 1: one by one)")

# tessarin_test(NAME DIR LIBS...): one GoogleTest executable from every .cpp in DIR, registered with CTest.
function(tessarin_test name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  # Test units share most of their headers and template instances: compiled in batches they cost half.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSARIN_TEST_UNITY_BATCH})
  # One precompiled header for every test program (each copy is 180 MB on disk); a program built with other
  # optimisation flags (listed in TESSARIN_TEST_OWN_PCH) needs its own.
  get_property(pch_owner GLOBAL PROPERTY TESSARIN_TEST_PCH_OWNER)
  if(TESSARIN_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Programs with Qt are compiled -fPIC (Qt's interface asks for it), the others -fPIE; clang refuses a
    # precompiled header built with the other setting, so all are compiled -fPIC.
    target_compile_options(${name} PRIVATE -fPIC)
  endif()
  if(NOT TESSARIN_PCH)
  elseif(pch_owner AND NOT name IN_LIST TESSARIN_TEST_OWN_PCH)
    target_precompile_headers(${name} REUSE_FROM ${pch_owner})
  else()
    tessarin_precompile(${name} ${TESSARIN_PCH_LIB} <gtest/gtest.h>)
    if(NOT pch_owner AND NOT name IN_LIST TESSARIN_TEST_OWN_PCH)
      set_property(GLOBAL PROPERTY TESSARIN_TEST_PCH_OWNER ${name})
    endif()
  endif()
  # Test code is compiled for checks, not speed: -O1 costs a fifth less compile time, and the code under test
  # lives in the libraries, built as configured.
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT TESSARIN_SANITIZE)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(TESSARIN_FUZZ)
    # Coverage feedback is for the fuzz targets' code under test, not for the test programs.
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  # The programs run side by side (ctest -j): OpenMP threads that spin while they wait for work would burn
  # the cores the other programs need (a third to a half of a program's CPU time, at the same wall time).
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "OMP_WAIT_POLICY=PASSIVE;QT_QPA_PLATFORM=offscreen;TESSARIN_PLUGIN_PATH=${TESSARIN_PLUGIN_DIR};TESSARIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TESSARIN_SETTINGS_FILE=${CMAKE_BINARY_DIR}/test-settings.xml"
    TIMEOUT ${TESSARIN_TEST_TIMEOUT})
endfunction()

# Headers nearly every unit includes (the standard containers, Eigen, fmt, the log, the property tree, image
# sets): parsed once per target into a precompiled header instead of once per unit. TessarinCore sits below
# Lib and takes the first part only.
option(TESSARIN_PCH "Precompile the headers every unit includes" ON)
set(TESSARIN_PCH_CORE <algorithm> <functional> <map> <memory> <optional> <sstream> <string> <vector>
    <Eigen/Dense> <fmt/format.h> "${CMAKE_SOURCE_DIR}/sdk/Core/Log.h" "${CMAKE_SOURCE_DIR}/sdk/Core/Properties.h")
set(TESSARIN_PCH_LIB ${TESSARIN_PCH_CORE} "${CMAKE_SOURCE_DIR}/sdk/Lib/SharedImageSet.h")
function(tessarin_precompile target)
  if(TESSARIN_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()
