cmake_minimum_required(VERSION 3.25)
# Fails when a layer reaches past what it may stand on:
#  - src/base includes only the C++ standard library and base itself;
#  - src/platform includes base and platform, never the core;
#  - src/core includes only the standard library, base, the core and platform/platform.hpp:
#    OS facilities belong behind that one header;
#  - within src/core the capability folders stand in one order (`core_order` below): a folder
#    includes itself and the folders before it, never one after it, so no two folders include
#    each other and the program's whole state (program/app.hpp) is seen only by the folders
#    above it.
# Usage: cmake -DSRC_DIR=<src> -P check_layers.cmake
set(standard
  algorithm any array atomic barrier bit bitset cassert cctype cerrno cfloat charconv chrono
  cinttypes climits clocale cmath codecvt compare complex concepts condition_variable coroutine
  csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
  deque exception execution expected filesystem format forward_list fstream functional future
  initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map
  memory memory_resource mutex new numbers numeric optional ostream queue random ranges ratio
  regex scoped_allocator semaphore set shared_mutex source_location span sstream stack
  stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
  type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
  version)
set(bad "")
# Lowest first. A folder of src/core that is not named here is refused.
set(core_order common folders server protection backup restore integrity install program bridge front)

# layer: base, platform or core; std_only: system headers limited to the standard library;
# allowed: a regex of the program's own headers the layer may include.
function(check_layer layer std_only allowed)
  file(GLOB_RECURSE files ${SRC_DIR}/${layer}/*.cpp ${SRC_DIR}/${layer}/*.hpp ${SRC_DIR}/${layer}/*.h)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${lines})
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
        set(header "${CMAKE_MATCH_1}")
        if(std_only AND NOT header IN_LIST standard)
          list(APPEND bad "${f}: <${header}> (${layer} includes the standard library only)")
        endif()
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(header "${CMAKE_MATCH_1}")
        if(header MATCHES "/" AND NOT header MATCHES "${allowed}")
          list(APPEND bad "${f}: \"${header}\" (${layer} may not include it)")
        endif()
      endif()
    endforeach()
    set(bad "${bad}" PARENT_SCOPE)
  endforeach()
  list(LENGTH files n)
  set(counted ${counted} "${n} ${layer}" PARENT_SCOPE)
  set(bad "${bad}" PARENT_SCOPE)
endfunction()

# Each file of a capability folder includes only headers of its own folder or of one below it.
function(check_core_order)
  file(GLOB_RECURSE files ${SRC_DIR}/core/*.cpp ${SRC_DIR}/core/*.hpp ${SRC_DIR}/core/*.h)
  foreach(f ${files})
    file(RELATIVE_PATH rel ${SRC_DIR}/core ${f})
    string(REGEX MATCH "^[^/]+" folder "${rel}")
    list(FIND core_order "${folder}" rank)
    if(rank LESS 0)
      list(APPEND bad "${f}: core/${folder} is not one of the capability folders (${core_order})")
      continue()
    endif()
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"core/")
    foreach(line ${lines})
      if(line MATCHES "\"core/([^/\"]+)/")
        set(used "${CMAKE_MATCH_1}")
        list(FIND core_order "${used}" used_rank)
        if(used_rank GREATER rank)
          string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*" "\\1" header "${line}")
          list(APPEND bad "${f}: \"${header}\" (core/${folder} stands below core/${used})")
        endif()
      endif()
    endforeach()
  endforeach()
  set(bad "${bad}" PARENT_SCOPE)
endfunction()

set(counted "")
check_layer(base TRUE "^base/")
check_layer(platform FALSE "^(base|platform)/")
check_layer(core TRUE "^(base/|core/|platform/platform\\.hpp$)")
if(IS_DIRECTORY ${SRC_DIR}/core)
  check_core_order()
endif()

if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "a layer includes what it may not:\n${text}")
endif()
list(JOIN counted ", " text)
message(STATUS "layers keep to their own ground (files: ${text})")
