# The Linux window shell: GTK 3, WebKitGTK (API 4.1) and an Ayatana AppIndicator tray icon.
# Defines the executable tarvik-dbserver. The control page (ui/) is built into the
# executable; the icons are rendered beside it into icons/.
#
# In script mode (cmake -P) this file writes the C++ source that holds the page's files:
#   cmake -DTARVIK_EMBED_OUTPUT=out.cpp -DTARVIK_EMBED_FILES="a;b;c" -P shell_gtk.cmake

include(${CMAKE_CURRENT_LIST_DIR}/page.cmake)

if(CMAKE_SCRIPT_MODE_FILE)
  set(body "// Generated at build time from ui/; do not edit.\n")
  string(APPEND body "#include \"shell/gtk/page_files.hpp\"\n\nnamespace tarvik::gtk {\nnamespace {\n")
  set(table "")
  set(index 0)
  foreach(file ${TARVIK_EMBED_FILES})
    get_filename_component(name ${file} NAME)
    tarvik_page_mime(${file} mime)
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Break the array into lines of 32 bytes so the source stays readable by tools.
    string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
    string(APPEND body "const unsigned char file${index}[] = {\n${bytes}0x00};\n")
    string(APPEND table "    {\"${name}\", \"${mime}\", file${index}, ${size}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body "} // namespace\n\nconst PageFile kPageFiles[] = {\n${table}};\n")
  string(APPEND body "const std::size_t kPageFileCount = ${index};\n\n} // namespace tarvik::gtk\n")
  file(WRITE ${TARVIK_EMBED_OUTPUT}.tmp "${body}")
  file(COPY_FILE ${TARVIK_EMBED_OUTPUT}.tmp ${TARVIK_EMBED_OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${TARVIK_EMBED_OUTPUT}.tmp)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(TARVIK_GTK REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 gio-unix-2.0)

# The page's files (TARVIK_PAGE_FILES, cmake/page.cmake) as byte arrays.
set(TARVIK_PAGE_SOURCE ${CMAKE_BINARY_DIR}/generated/page_files.cpp)
add_custom_command(
  OUTPUT ${TARVIK_PAGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DTARVIK_EMBED_OUTPUT=${TARVIK_PAGE_SOURCE}
          "-DTARVIK_EMBED_FILES=${TARVIK_PAGE_FILES}" -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${TARVIK_PAGE_FILES} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Building the control page into the program"
  VERBATIM)

# The icons, rendered from icons/tarvik.svg into <build>/icons/ beside the program.
set(TARVIK_ICON_OUTPUTS
  ${CMAKE_BINARY_DIR}/icons/tarvik-32.png
  ${CMAKE_BINARY_DIR}/icons/tarvik-128.png
  ${CMAKE_BINARY_DIR}/icons/tarvik-256.png
  ${CMAKE_BINARY_DIR}/icons/tarvik.ico
  ${CMAKE_BINARY_DIR}/icons/tarvik-running-128.png
  ${CMAKE_BINARY_DIR}/icons/tarvik-stopped-128.png
  ${CMAKE_BINARY_DIR}/icons/tarvik-problem-128.png)
add_custom_command(
  OUTPUT ${TARVIK_ICON_OUTPUTS}
  COMMAND bash ${CMAKE_SOURCE_DIR}/icons/render.sh ${CMAKE_BINARY_DIR}/icons
  DEPENDS ${CMAKE_SOURCE_DIR}/icons/tarvik.svg ${CMAKE_SOURCE_DIR}/icons/render.sh
  COMMENT "Rendering the application icon"
  VERBATIM)
add_custom_target(tarvik_icons ALL DEPENDS ${TARVIK_ICON_OUTPUTS})

file(GLOB TARVIK_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_executable(tarvik-dbserver ${TARVIK_GTK_SOURCES} ${TARVIK_PAGE_SOURCE})
target_include_directories(tarvik-dbserver PRIVATE ${CMAKE_SOURCE_DIR}/src)
tarvik_bridge_source(tarvik-dbserver webkit.js shell/gtk/bridge_script.hpp tarvik::gtk
                     bridge_script char)
target_link_libraries(tarvik-dbserver PRIVATE tarvik_core PkgConfig::TARVIK_GTK)
add_dependencies(tarvik-dbserver tarvik_icons)
if(TARVIK_AUTOMATION)
  target_compile_definitions(tarvik-dbserver PRIVATE TARVIK_AUTOMATION=1)
endif()
