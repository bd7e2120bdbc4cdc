# CLI11 for the Windows build: Debian's headers (libcli11-dev), copied beside this build's other
# third-party headers so that no header of the Linux system reaches the cross compiler.
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${ORRELIN_WINDOWS_HEADERS}")
endif()
set(CLI11_FOUND TRUE)
