// The init script file format, as plain constants so that host tools
// (qzv-script) can include it without the platform headers.
#pragma once

#define SCRIPT_MAGIC 0x42535442u  // "BTSB"
#define SCRIPT_HEADER_SIZE 32
#define SCRIPT_ACTION_SIZE 4      // type, length L
#define SCRIPT_MAX_PARAMS 520

#define ACTION_SEND_PACKET 1
#define ACTION_SERIAL_PORT 3
#define ACTION_PAUSE 4
#define ACTION_NESTED_SCRIPT 5

// Parameter values of ACTION_SERIAL_PORT and ACTION_PAUSE.
#define SCRIPT_KEEP_VALUE 0xFFFFFFFFu     // baud rate or flow mode: leave as is
#define SCRIPT_PAUSE_FOREVER 0xFFFFFFFFu  // refused: it would block the caller for good

// Every level of nesting holds an open file and its working storage on the
// caller's stack; a script that includes itself must fail, not exhaust it.
// The top-level script is level 1.
#define SCRIPT_MAX_DEPTH 8

// "Windows\" and the name must fit 260 characters with the terminator.
#define SCRIPT_MAX_NAME_CHARS 251
