# One man page from a program's --help: help2man, then the exit-code table
# made a section of its own (help2man makes it a subsection of OPTIONS) and
# each example a tagged paragraph, the command above what it does.
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr "--name=${WHAT}" ${PROGRAM}
                OUTPUT_VARIABLE page RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM}: ${error}")
endif()
string(REPLACE ".SS \"Exit status (one table for every qzv program):\"" ".SH \"EXIT STATUS\"\nOne table for every qzv program:" page "${page}")
string(FIND "${page}" ".SH EXAMPLES\n" examples)
if(examples GREATER -1)
  string(SUBSTRING "${page}" 0 ${examples} head)
  string(SUBSTRING "${page}" ${examples} -1 tail)
  string(REGEX REPLACE "\\.IP\n([^\n]*)\n\\.IP\n" ".TP\n\\\\fB\\1\\\\fR\n" tail "${tail}")
  set(page "${head}${tail}")
endif()
file(WRITE ${PAGE}.tmp "${page}")
file(RENAME ${PAGE}.tmp ${PAGE})
