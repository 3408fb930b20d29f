# One man page from a program's --help: help2man, then the exit-code table
# made a section of its own (help2man makes it a subsection of OPTIONS).
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr "--name=${WHAT}" ${PROGRAM}
                OUTPUT_VARIABLE page RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM}: ${error}")
endif()
string(REPLACE ".SS \"Exit status (one table for every qzv program):\"" ".SH \"EXIT STATUS\"\nOne table for every qzv program:" page "${page}")
file(WRITE ${PAGE}.tmp "${page}")
file(RENAME ${PAGE}.tmp ${PAGE})
