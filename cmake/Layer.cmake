# tolvane_library(name DEPS ...): a static library from every .cpp in the current folder.
function(tolvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tolvane_program(name DEPS ...): an executable from every .cpp in the current folder.
function(tolvane_program name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # A program without a main of its own gets the library's entry point (KVL::RunProgram).
  if(TARGET kvl_main)
    target_link_libraries(${name} PRIVATE kvl_main)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# tolvane_unit_tests(name DEPS ...): one GoogleTest binary from every .cpp in the current folder.
function(tolvane_unit_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TOLVANE_TEST_HELPERS="${CMAKE_SOURCE_DIR}/tests/helpers"
                                              TOLVANE_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  # No name lookup of a test may leave the machine: an unanswered loopback port is the
  # name server unless a test starts its own responder.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${TOLVANE_TEST_TIMEOUT}
                       PROPERTIES TIMEOUT ${TOLVANE_TEST_TIMEOUT} LABELS unit ENVIRONMENT "MAILDNSSERVER=127.0.0.1:1")
endfunction()
