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
  tolvane_suite_program(${name})
endfunction()

# tolvane_suite_program(name): an executable of the suite itself (a server, tool or page),
# put into bin/ and built by the target `programs`, which `make run` builds without the tests.
function(tolvane_suite_program name)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  add_dependencies(programs ${name})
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

# tolvane_check_programs(): stops the configuration when an executable under src/ is not
# one of `programs`, since `make run` would then start without it.
function(tolvane_check_programs)
  get_property(listed TARGET programs PROPERTY MANUALLY_ADDED_DEPENDENCIES)
  get_property(dirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(dir ${dirs})
    if(NOT dir MATCHES "^${CMAKE_SOURCE_DIR}/src/")
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE" AND NOT target IN_LIST listed)
        message(FATAL_ERROR "${target}: a program under src/ that is not one of the target programs "
                            "(make it with tolvane_program or tolvane_suite_program)")
      endif()
    endforeach()
  endforeach()
endfunction()
