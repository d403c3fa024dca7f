# The executable: the core behind the window shell of the platform (cmake/shell_gtk.cmake on
# Linux, cmake/shell_win32.cmake on Windows). Each shell file defines the target
# tarvik-dbserver; without one, a console smoke check stands in.
if(WIN32)
  set(TARVIK_SHELL_FILE ${CMAKE_SOURCE_DIR}/cmake/shell_win32.cmake)
else()
  set(TARVIK_SHELL_FILE ${CMAKE_SOURCE_DIR}/cmake/shell_gtk.cmake)
endif()
if(EXISTS ${TARVIK_SHELL_FILE})
  include(${TARVIK_SHELL_FILE})
else()
  add_executable(tarvik-dbserver src/main_smoke.cpp)
  target_link_libraries(tarvik-dbserver PRIVATE tarvik_core)
endif()
