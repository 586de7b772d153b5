# Cross-builds drovik.exe for Windows x64 with Debian's MinGW-w64 (the -posix compilers, whose
# winpthreads give std::thread). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ZLIB_USE_STATIC_LIBS ON)  # libz.a, not the DLL import library

# The header-only libraries come from the host's Debian packages, through a directory that holds
# only them: the host's /usr/include as a whole would shadow MinGW's C library headers.
set(DROVIK_CROSS_INCLUDE "${CMAKE_BINARY_DIR}/cross-include")
file(MAKE_DIRECTORY "${DROVIK_CROSS_INCLUDE}")
foreach(lib boost nlohmann)
  if(NOT EXISTS "${DROVIK_CROSS_INCLUDE}/${lib}")
    file(CREATE_LINK "/usr/include/${lib}" "${DROVIK_CROSS_INCLUDE}/${lib}" SYMBOLIC)
  endif()
endforeach()

find_program(DROVIK_WINE wine64 PATHS /usr/lib/wine /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(DROVIK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${DROVIK_WINE}")
endif()
