# The control page (ui/): the files both shells serve, each under its own name with its
# content type, and the bridge script both put into the page before its own code runs.
#
# Included, it sets TARVIK_PAGE_FILES (every .html, .css and .js file of ui/, the page's
# modules among them) and defines tarvik_page_mime() and tarvik_bridge_source().
# In script mode (cmake -P) it writes the C++ source of one shell's bridge script:
#   cmake -DTARVIK_BRIDGE_OUTPUT=out.cpp -DTARVIK_BRIDGE_GLUE=ui/bridge/glue.js
#         -DTARVIK_BRIDGE_HEADER=shell/x/bridge_script.hpp -DTARVIK_BRIDGE_NAMESPACE=tarvik::x
#         -DTARVIK_BRIDGE_FUNCTION=bridge_script -DTARVIK_BRIDGE_CHAR=char|wchar_t -P page.cmake

# The content type a page file is served with.
function(tarvik_page_mime file out)
  get_filename_component(ext ${file} LAST_EXT)
  if(ext STREQUAL ".html")
    set(mime "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(mime "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    # Module scripts are refused under any other type.
    set(mime "text/javascript; charset=utf-8")
  else()
    set(mime "application/octet-stream")
  endif()
  set(${out} "${mime}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # The bridge is ui/bridge/bridge.js, then the shell's glue, in a scope of their own.
  get_filename_component(bridge_dir ${TARVIK_BRIDGE_GLUE} DIRECTORY)
  file(READ ${bridge_dir}/bridge.js core)
  file(READ ${TARVIK_BRIDGE_GLUE} glue)
  set(script "(() => {\n\"use strict\";\n${core}\n${glue}})();\n")
  if(script MATCHES "\\)TARVIK_JS\"")
    message(FATAL_ERROR "the bridge script holds the end of its own C++ literal")
  endif()
  if(TARVIK_BRIDGE_CHAR STREQUAL "wchar_t")
    set(prefix "L")
  else()
    set(prefix "")
  endif()
  set(body "// Generated at build time from ui/bridge/; do not edit.\n")
  string(APPEND body "#include \"${TARVIK_BRIDGE_HEADER}\"\n\nnamespace ${TARVIK_BRIDGE_NAMESPACE} {\n\n")
  string(APPEND body "const ${TARVIK_BRIDGE_CHAR}* ${TARVIK_BRIDGE_FUNCTION}() {\n")
  string(APPEND body "    return ${prefix}R\"TARVIK_JS(${script})TARVIK_JS\";\n}\n\n")
  string(APPEND body "} // namespace ${TARVIK_BRIDGE_NAMESPACE}\n")
  file(WRITE ${TARVIK_BRIDGE_OUTPUT}.tmp "${body}")
  file(COPY_FILE ${TARVIK_BRIDGE_OUTPUT}.tmp ${TARVIK_BRIDGE_OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${TARVIK_BRIDGE_OUTPUT}.tmp)
  return()
elseif(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

file(GLOB TARVIK_PAGE_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ui/*.html ${CMAKE_SOURCE_DIR}/ui/*.css ${CMAKE_SOURCE_DIR}/ui/*.js)

# Adds to `target` the generated source that defines `function` in `namespace` (declared in
# `header`): the bridge with the glue ui/bridge/<glue>, as a string of `char_type`.
function(tarvik_bridge_source target glue header namespace function char_type)
  set(out ${CMAKE_BINARY_DIR}/generated/${function}.cpp)
  set(glue ${CMAKE_SOURCE_DIR}/ui/bridge/${glue})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${CMAKE_COMMAND} -DTARVIK_BRIDGE_OUTPUT=${out} -DTARVIK_BRIDGE_GLUE=${glue}
            -DTARVIK_BRIDGE_HEADER=${header} -DTARVIK_BRIDGE_NAMESPACE=${namespace}
            -DTARVIK_BRIDGE_FUNCTION=${function} -DTARVIK_BRIDGE_CHAR=${char_type}
            -P ${CMAKE_SOURCE_DIR}/cmake/page.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/ui/bridge/bridge.js ${glue} ${CMAKE_SOURCE_DIR}/cmake/page.cmake
    COMMENT "Building the bridge script into the program"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
