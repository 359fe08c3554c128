# tessarin_sources(VAR DIR...): every .cpp below the given folders (new files are picked up on the next build).
function(tessarin_sources out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# tessarin_test(NAME DIR LIBS...): one GoogleTest executable from every .cpp in DIR, registered with CTest.
function(tessarin_test name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TESSARIN_PLUGIN_PATH=${TESSARIN_PLUGIN_DIR};TESSARIN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TESSARIN_SETTINGS_FILE=${CMAKE_BINARY_DIR}/test-settings.xml"
    TIMEOUT 900)
endfunction()
