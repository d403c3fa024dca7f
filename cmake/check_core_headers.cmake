cmake_minimum_required(VERSION 3.25)
# Fails when a file of the portable core includes anything but the C++ standard library and
# the program's own headers: OS facilities belong behind src/platform/platform.hpp.
# Usage: cmake -DCORE_DIR=<src/core> -P check_core_headers.cmake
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
file(GLOB files ${CORE_DIR}/*.cpp ${CORE_DIR}/*.hpp)
set(bad "")
foreach(f ${files})
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>.*" "\\1" header "${line}")
    if(NOT header IN_LIST standard)
      list(APPEND bad "${f}: <${header}>")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "the portable core includes headers that are not the standard library's:\n${text}")
endif()
list(LENGTH files n)
message(STATUS "${n} core files include only the standard library")
