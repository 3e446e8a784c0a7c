# Shared part of the MinGW-w64 toolchain files; MERIX_MINGW_TRIPLET names the
# target (x86_64-w64-mingw32 or i686-w64-mingw32).
set(CMAKE_SYSTEM_NAME Windows)
if(MERIX_MINGW_TRIPLET MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR X86)
endif()

# The compilers with the POSIX thread model: std::mutex and std::thread need
# it with GCC 12 (the win32 model has neither). Debian installs both models.
foreach(suffix -posix "")
  find_program(MERIX_MINGW_CXX ${MERIX_MINGW_TRIPLET}-g++${suffix})
  find_program(MERIX_MINGW_CC ${MERIX_MINGW_TRIPLET}-gcc${suffix})
endforeach()
if(NOT MERIX_MINGW_CXX OR NOT MERIX_MINGW_CC)
  message(FATAL_ERROR "${MERIX_MINGW_TRIPLET}-g++ not found (install g++-mingw-w64)")
endif()
set(CMAKE_C_COMPILER ${MERIX_MINGW_CC})
set(CMAKE_CXX_COMPILER ${MERIX_MINGW_CXX})
set(CMAKE_RC_COMPILER ${MERIX_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MERIX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's own runtime (libgcc, libstdc++, winpthread) linked in, so
# merix.dll and the programs need no MinGW DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests and examples run under wine when it is there (cmake/wine-run.sh sets
# its environment up and keeps carriage returns out of the output).
find_program(MERIX_WINE NAMES wine)
if(MERIX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
