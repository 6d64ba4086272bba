# vttest.exe: the 32-bit console program that installs the test bus driver and
# VODEVUZA.sys under Wine and runs the checks (scripts/wine-test runs it).
# Included from this directory's CMakeLists.txt once C is enabled; the program
# lands beside the images, where it finds the INFs it installs.
#
# It reads the virtual printer's tables (vtprinter_tables.h) that the bus
# driver's build generates: VTBUS_TABLES_DIR names their directory (the
# current binary directory when unset), VTBUS_TABLES_TARGET the target that
# writes them (vtbus_tables when unset).
if(NOT VTBUS_TABLES_DIR)
  set(VTBUS_TABLES_DIR ${CMAKE_CURRENT_BINARY_DIR})
endif()
if(NOT VTBUS_TABLES_TARGET)
  set(VTBUS_TABLES_TARGET vtbus_tables)
endif()

add_executable(vttest ${CMAKE_CURRENT_LIST_DIR}/vttest.c)
set_target_properties(vttest PROPERTIES
  LINKER_LANGUAGE C
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_definitions(vttest PRIVATE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0501 WINVER=0x0501)
target_compile_options(vttest PRIVATE -Wall -Wextra -Werror -O2)
target_include_directories(vttest PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}
  ${VODEVUZA_ROOT}/include
  ${VTBUS_TABLES_DIR})
target_link_options(vttest PRIVATE -static-libgcc)
target_link_libraries(vttest PRIVATE setupapi newdev advapi32)
if(VTBUS_TABLES_TARGET AND TARGET ${VTBUS_TABLES_TARGET})
  add_dependencies(vttest ${VTBUS_TABLES_TARGET})
endif()
