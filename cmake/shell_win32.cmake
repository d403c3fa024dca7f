# The Windows executable: a GUI-subsystem program with its icon and manifest, the Win32 shell
# around the core. The shell's code is a library of its own so the Windows tests can drive it.
file(GLOB TARVIK_SHELL_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/win32/*.cpp)
list(REMOVE_ITEM TARVIK_SHELL_WIN32_SOURCES ${CMAKE_SOURCE_DIR}/src/shell/win32/main.cpp)
# The automation pipe exists in automation builds only; the product build has none of it.
if(NOT TARVIK_AUTOMATION)
  list(REMOVE_ITEM TARVIK_SHELL_WIN32_SOURCES
       ${CMAKE_SOURCE_DIR}/src/shell/win32/automation_pipe.cpp)
endif()
add_library(tarvik_shell_win32 STATIC ${TARVIK_SHELL_WIN32_SOURCES})
target_link_libraries(tarvik_shell_win32 PUBLIC tarvik_core user32 gdi32 shell32 ole32 uuid)
if(TARVIK_AUTOMATION)
  target_compile_definitions(tarvik_shell_win32 PUBLIC TARVIK_AUTOMATION=1)
endif()

# The control page's host: WebView2, when its SDK could be restored (cmake/webview2.cmake).
include(${CMAKE_SOURCE_DIR}/cmake/webview2.cmake)
set(TARVIK_PAGE_RC "")
if(TARVIK_WEBVIEW2)
  file(GLOB TARVIK_WEBVIEW_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/win32/webview/*.cpp)
  target_sources(tarvik_shell_win32 PRIVATE ${TARVIK_WEBVIEW_SOURCES})
  target_compile_definitions(tarvik_shell_win32 PUBLIC TARVIK_WEBVIEW2=1)
  target_include_directories(tarvik_shell_win32 SYSTEM PUBLIC ${TARVIK_WEBVIEW2_INCLUDE_DIRS})
  # The loader is loaded at run time from beside the executable; it is not linked.
  configure_file(${TARVIK_WEBVIEW2_LOADER} ${CMAKE_BINARY_DIR}/WebView2Loader.dll COPYONLY)
  # The page's files (TARVIK_PAGE_FILES, cmake/page.cmake) as resources of the executable
  # (and of the tests that serve them), with the table of their names, ids and content types.
  include(${CMAKE_SOURCE_DIR}/cmake/page.cmake)
  set(TARVIK_PAGE_RC_LINES "")
  set(table "// Generated from ui/ by cmake/shell_win32.cmake; do not edit.\n")
  set(id 201)
  foreach(file ${TARVIK_PAGE_FILES})
    get_filename_component(name ${file} NAME)
    tarvik_page_mime(${file} mime)
    string(APPEND TARVIK_PAGE_RC_LINES "${id} RCDATA \"${file}\"\n")
    string(APPEND table "TARVIK_PAGE_FILE(\"${name}\", ${id}, L\"${mime}\")\n")
    math(EXPR id "${id} + 1")
  endforeach()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/page_table.inc CONTENT "${table}" @ONLY)
  target_include_directories(tarvik_shell_win32 PRIVATE ${CMAKE_BINARY_DIR}/generated)
  set(TARVIK_PAGE_RC ${CMAKE_BINARY_DIR}/tarvik-page.rc)
  configure_file(${CMAKE_SOURCE_DIR}/src/shell/win32/webview/page.rc.in ${TARVIK_PAGE_RC} @ONLY)
  set(TARVIK_PAGE_RC_DEPENDS "${TARVIK_PAGE_FILES}")
  set_source_files_properties(${TARVIK_PAGE_RC} PROPERTIES OBJECT_DEPENDS "${TARVIK_PAGE_RC_DEPENDS}")
  tarvik_bridge_source(tarvik_shell_win32 webview2.js shell/win32/webview/bridge_script.hpp
                       tarvik::win32 webview_bridge_script wchar_t)
endif()

# The icon is rendered from the SVG at build time (rsvg-convert and icotool).
set(TARVIK_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(TARVIK_ICON_FILE ${TARVIK_ICON_DIR}/tarvik.ico)
add_custom_command(
  OUTPUT ${TARVIK_ICON_FILE} ${TARVIK_ICON_DIR}/tarvik-running.ico ${TARVIK_ICON_DIR}/tarvik-stopped.ico
         ${TARVIK_ICON_DIR}/tarvik-problem.ico
  COMMAND bash ${CMAKE_SOURCE_DIR}/icons/render.sh ${TARVIK_ICON_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/icons/tarvik.svg ${CMAKE_SOURCE_DIR}/icons/render.sh
  COMMENT "Rendering the application icon"
  VERBATIM)
add_custom_target(tarvik_icon DEPENDS ${TARVIK_ICON_FILE})

set(TARVIK_MANIFEST_FILE ${CMAKE_BINARY_DIR}/tarvik-dbserver.manifest)
configure_file(${CMAKE_SOURCE_DIR}/src/shell/win32/app.manifest.in ${TARVIK_MANIFEST_FILE} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/src/shell/win32/resources.rc.in
               ${CMAKE_BINARY_DIR}/tarvik-dbserver.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/tarvik-dbserver.rc PROPERTIES
  OBJECT_DEPENDS "${TARVIK_ICON_FILE};${TARVIK_MANIFEST_FILE}")
# The icon alone, for test programs that drive the shell (without the elevating manifest).
file(WRITE ${CMAKE_BINARY_DIR}/tarvik-icon.rc.in "1 ICON \"${TARVIK_ICON_FILE}\"\n")
configure_file(${CMAKE_BINARY_DIR}/tarvik-icon.rc.in ${CMAKE_BINARY_DIR}/tarvik-icon.rc COPYONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/tarvik-icon.rc PROPERTIES
  OBJECT_DEPENDS ${TARVIK_ICON_FILE})

enable_language(RC)
add_executable(tarvik-dbserver WIN32
  ${CMAKE_SOURCE_DIR}/src/shell/win32/main.cpp ${CMAKE_BINARY_DIR}/tarvik-dbserver.rc
  ${TARVIK_PAGE_RC})
add_dependencies(tarvik-dbserver tarvik_icon)
target_link_libraries(tarvik-dbserver PRIVATE tarvik_shell_win32)
# wWinMain, and no default manifest from the MinGW runtime beside ours.
target_link_options(tarvik-dbserver PRIVATE -municode)

# The pgsql folders beside the executable, one per major: PostgreSQL 17 as "pgsql" and 15 as
# "pgsql-15", each cross-built whole with MinGW-w64 by scripts/windows-pgsql.sh and kept in a
# cache outside the build. Making them the first time takes minutes.
set(TARVIK_PGSQL17_WIN64 "" CACHE PATH "A ready pgsql folder of PostgreSQL 17 for Windows (empty: make or reuse the cached one)")
set(TARVIK_PGSQL15_WIN64 "" CACHE PATH "A ready pgsql folder of PostgreSQL 15 for Windows (empty: make or reuse the cached one)")
if(NOT TARVIK_PGSQL17_WIN64 OR NOT TARVIK_PGSQL15_WIN64)
  execute_process(
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/windows-pgsql.sh
    OUTPUT_VARIABLE TARVIK_PGSQL_FOUND
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE TARVIK_PGSQL_RESULT)
  if(NOT TARVIK_PGSQL_RESULT EQUAL 0)
    message(FATAL_ERROR "scripts/windows-pgsql.sh could not make the pgsql folders")
  endif()
  string(REPLACE "\n" ";" TARVIK_PGSQL_FOUND "${TARVIK_PGSQL_FOUND}")
  list(GET TARVIK_PGSQL_FOUND 0 TARVIK_PGSQL17_FOUND)
  list(GET TARVIK_PGSQL_FOUND 1 TARVIK_PGSQL15_FOUND)
  set(TARVIK_PGSQL17_WIN64 ${TARVIK_PGSQL17_FOUND} CACHE PATH "" FORCE)
  set(TARVIK_PGSQL15_WIN64 ${TARVIK_PGSQL15_FOUND} CACHE PATH "" FORCE)
endif()
foreach(folder pgsql pgsql-15)
  if(folder STREQUAL "pgsql")
    set(from ${TARVIK_PGSQL17_WIN64})
  else()
    set(from ${TARVIK_PGSQL15_WIN64})
  endif()
  # Every tool the program runs on a cluster, pg_upgrade's included, comes from its folder.
  if(NOT EXISTS ${from}/bin/pg_ctl.exe OR NOT EXISTS ${from}/bin/pg_upgrade.exe)
    message(FATAL_ERROR "${from} holds no whole PostgreSQL for Windows")
  endif()
  if(IS_SYMLINK ${CMAKE_BINARY_DIR}/${folder})
    file(REMOVE ${CMAKE_BINARY_DIR}/${folder})
  else()
    file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/${folder})
  endif()
  file(CREATE_LINK ${from} ${CMAKE_BINARY_DIR}/${folder} SYMBOLIC)
endforeach()
