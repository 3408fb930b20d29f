# Helpers shared by the folders' CMakeLists.

# qzv_driver_objects(<name> <sources...>): one subsystem of the driver.
function(qzv_driver_objects name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ce)
  set_property(GLOBAL APPEND PROPERTY QZV_DRIVER_OBJECT_LIBS ${name})
endfunction()

# qzv_unit_test(<name> SOURCES <files...> [LIBS <targets...>]): a GoogleTest
# executable whose tests ctest runs one by one.
function(qzv_unit_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} ce GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE QZV_BUILD_DIR="${PROJECT_BINARY_DIR}"
                             QZV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # NO_PRETTY_VALUES: ctest names a table's case by its name, not by a dump
  # of the parameter's bytes.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
