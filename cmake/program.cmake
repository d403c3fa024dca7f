# The executable. The window shell is added by the shell's own file when present.
if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/shell.cmake)
  include(${CMAKE_SOURCE_DIR}/cmake/shell.cmake)
else()
  add_executable(tarvik-dbserver src/main_smoke.cpp)
  target_link_libraries(tarvik-dbserver PRIVATE tarvik_core)
endif()
