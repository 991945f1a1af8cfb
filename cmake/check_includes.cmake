# Fails when a file includes another module's internal header.
#
#   cmake -DROOT=<folder holding the modules> -P check_includes.cmake
#
# A header under <module>/internal/ belongs to that module alone: an include of
# "<module>/internal/..." is allowed only in files below <module>/.
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<src folder> -P check_includes.cmake")
endif()

file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.hpp ${ROOT}/*.cpp ${ROOT}/*.cc)
set(violations "")
foreach(file IN LISTS files)
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*/internal/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" included "${line}")
    string(FIND "${included}" "/internal/" at)
    string(SUBSTRING "${included}" 0 ${at} owner)
    string(FIND "${file}" "${owner}/" where)
    if(NOT where EQUAL 0)
      string(APPEND violations "  ${file} includes ${included}, internal to ${owner}\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "internal headers included from outside their module:\n${violations}")
endif()
list(LENGTH files count)
message(STATUS "include check: ${count} files, no internal header included from outside its module")
