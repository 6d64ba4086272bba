# Cross toolchain for the Windows image: Debian's mingw-w64 i686 compilers,
# binutils, kernel headers (include/ddk) and import libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(VODEVUZA_MINGW_TRIPLET i686-w64-mingw32)
# The package installs its target tree under /usr/<triplet>; a toolchain
# elsewhere can be named with -DVODEVUZA_MINGW_SYSROOT=...
if(NOT VODEVUZA_MINGW_SYSROOT)
  set(VODEVUZA_MINGW_SYSROOT /usr/${VODEVUZA_MINGW_TRIPLET})
endif()

find_program(CMAKE_C_COMPILER NAMES ${VODEVUZA_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VODEVUZA_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VODEVUZA_MINGW_TRIPLET}-windres)
find_program(CMAKE_OBJCOPY NAMES ${VODEVUZA_MINGW_TRIPLET}-objcopy REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${VODEVUZA_MINGW_TRIPLET}-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH ${VODEVUZA_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Seen by try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VODEVUZA_MINGW_SYSROOT)
