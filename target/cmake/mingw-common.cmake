# The parts of the two mingw-w64 toolchain files that do not depend on the
# processor. The win32 thread model is the one whose runtime needs no
# winpthread DLL beside the programs.
find_program(CMAKE_C_COMPILER NAMES ${QZV_MINGW_TRIPLE}-gcc-win32 ${QZV_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QZV_MINGW_TRIPLE}-g++-win32 ${QZV_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QZV_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QZV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
