# libqzvhci.so: the driver objects and the start-up code that names DllMain
# to the platform loader. The export list qzvhci.def becomes a version
# script, so the library exports those names and nothing else.
get_property(QZV_DRIVER_LIBS GLOBAL PROPERTY QZV_DRIVER_OBJECT_LIBS)

file(STRINGS ${PROJECT_SOURCE_DIR}/qzvhci.def QZV_DEF_LINES)
set(QZV_EXPORTS "")
foreach(line IN LISTS QZV_DEF_LINES)
  string(STRIP "${line}" line)
  if(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$" AND NOT line STREQUAL "EXPORTS")
    string(APPEND QZV_EXPORTS "    ${line};\n")
  endif()
endforeach()
set(QZV_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/qzvhci.map)
file(WRITE ${QZV_VERSION_SCRIPT} "{\n  global:\n${QZV_EXPORTS}  local:\n    *;\n};\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/qzvhci.def)

# qzvdriver: the whole driver as one set of objects. The subsystems compile
# once each; unit tests may take a single subsystem, while the library and
# the tests of the whole driver take qzvdriver.
set(QZV_DRIVER_OBJECTS "")
foreach(lib IN LISTS QZV_DRIVER_LIBS)
  list(APPEND QZV_DRIVER_OBJECTS $<TARGET_OBJECTS:${lib}>)
endforeach()
add_library(qzvdriver INTERFACE)
target_sources(qzvdriver INTERFACE ${QZV_DRIVER_OBJECTS})
target_include_directories(qzvdriver INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(qzvdriver INTERFACE ce)
add_dependencies(qzvdriver ${QZV_DRIVER_LIBS})

add_library(qzvhci SHARED ${PROJECT_SOURCE_DIR}/ce/crt/dll_startup.cpp)
target_link_libraries(qzvhci PRIVATE qzvdriver)
target_include_directories(qzvhci PRIVATE ${PROJECT_SOURCE_DIR})
target_link_options(qzvhci PRIVATE -Wl,--version-script=${QZV_VERSION_SCRIPT})
# clang links its sanitizer runtimes into executables only: a library of the
# fuzz build leaves their symbols to the program that loads it.
if(NOT QZV_SANITIZE STREQUAL "fuzzer")
  target_link_options(qzvhci PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(qzvhci PROPERTIES LINK_DEPENDS ${QZV_VERSION_SCRIPT}
                      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
