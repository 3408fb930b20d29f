# cmake -DDLL=<qzvhci.dll> -DDEF=<qzvhci.def> -DOBJDUMP=<objdump> -P check_exports.cmake
# The DLL's export table must name exactly the entry points of the export
# list: none missing, none added (the toolchain exports nothing of its own).
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${rc})")
endif()

# The name table: lines "\t[   0] HCI_CloseConnection" after its title.
# Brackets are list syntax in CMake, so they go before the names are listed.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${DLL} has no export name table")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(REGEX REPLACE "[][]" " " table "${table}")
string(REGEX MATCH "Table[^\n]*\n(([ \t]+[0-9]+ +[^\n]+\n)*)" table "${table}")
string(REGEX MATCHALL "[0-9]+ +[A-Za-z_@0-9]+" entries "${CMAKE_MATCH_1}")
set(exported "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9]+ +" "" name "${entry}")
  list(APPEND exported ${name})
endforeach()

file(STRINGS ${DEF} lines)
set(expected "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$" AND NOT line STREQUAL "EXPORTS")
    list(APPEND expected ${line})
  endif()
endforeach()

list(SORT exported)
list(SORT expected)
list(LENGTH exported count)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exports differ from ${DEF}:\n  DLL: ${exported}\n  list: ${expected}")
endif()
if(NOT count EQUAL 18)
  message(FATAL_ERROR "${count} exports, expected 18: ${exported}")
endif()
message(STATUS "${count} exports, as listed")
