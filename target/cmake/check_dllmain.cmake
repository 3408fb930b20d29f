# cmake -DMAP=<qzvhci.map> -DPROCESSOR=<i686|x86_64> -P check_dllmain.cmake
# The DLL's DllMain must be the driver's. A DllMain of the wrong calling
# convention has another decorated name on 32-bit x86; the linker then
# takes the runtime library's default one without a word, and the driver's
# never runs. The link map names the object each symbol came from.
if(PROCESSOR STREQUAL "i686")
  set(symbol "DllMain@12")  # the map drops the leading underscore
else()
  set(symbol "DllMain")
endif()
file(STRINGS ${MAP} lines)
set(object "")
set(found "")
foreach(line IN LISTS lines)
  # An input section line: " .text  0x<address>  0x<size> <object>"
  if(line MATCHES "^ \\.text[^ ]*[ ]+0x[0-9a-f]+[ ]+0x[0-9a-f]+ (.+)$")
    set(object "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ \\.text[^ ]*$")
    set(object "")  # name alone; address, size and object follow on the next line
  elseif(line MATCHES "^[ ]+0x[0-9a-f]+[ ]+0x[0-9a-f]+ (.+)$")
    set(object "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[ ]+0x[0-9a-f]+[ ]+${symbol}$")
    list(APPEND found "${object}")
  endif()
endforeach()
list(LENGTH found count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${symbol} defined ${count} times in ${MAP}: ${found}")
endif()
if(NOT found MATCHES "driver_state\\.cpp\\.obj$")
  message(FATAL_ERROR "${symbol} comes from ${found}, not from the driver's frame/driver_state.cpp")
endif()
message(STATUS "${symbol} from ${found}")
