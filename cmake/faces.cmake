# The face check's view of the build: every target of the tree, its sources and what it
# links, written at configure time to ${CMAKE_BINARY_DIR}/faces/targets.txt for
# cmake/check_faces.py, which holds them against the headers each object file was compiled
# with (ninja's dependency log). docs/build.md, "Module faces".
#
# One line a fact, fields split by tabs:
#   root <source folder> <build folder>
#   target <name> <type> <source dir>
#   source <name> <absolute path>
#   link <name> <linked target>

function(_pelto_faces_collect dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _pelto_faces_collect(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(pelto_write_faces)
  _pelto_faces_collect(${CMAKE_SOURCE_DIR} targets)
  set(lines "root\t${CMAKE_SOURCE_DIR}\t${CMAKE_BINARY_DIR}\n")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    string(APPEND lines "target\t${t}\t${type}\t${dir}\n")
    get_target_property(sources ${t} SOURCES)
    if(NOT sources)
      set(sources "")
    endif()
    foreach(s IN LISTS sources)
      if(s MATCHES "^\\$<")
        continue()
      endif()
      if(NOT IS_ABSOLUTE "${s}")
        set(s "${dir}/${s}")
      endif()
      string(APPEND lines "source\t${t}\t${s}\n")
    endforeach()
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    get_target_property(interface_links ${t} INTERFACE_LINK_LIBRARIES)
    if(interface_links)
      list(APPEND links ${interface_links})
    endif()
    list(REMOVE_DUPLICATES links)
    if(links)
      foreach(l IN LISTS links)
        # $<LINK_ONLY:x> and the like: the target inside, when there is one.
        string(REGEX REPLACE "^\\$<[A-Z_]+:([^<>$]+)>$" "\\1" l "${l}")
        if(TARGET ${l})
          get_target_property(aliased ${l} ALIASED_TARGET)
          if(aliased)
            set(l ${aliased})
          endif()
          string(APPEND lines "link\t${t}\t${l}\n")
        endif()
      endforeach()
    endif()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/faces/targets.txt.new "${lines}")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/faces/targets.txt.new ${CMAKE_BINARY_DIR}/faces/targets.txt
       ONLY_IF_DIFFERENT)
  file(REMOVE ${CMAKE_BINARY_DIR}/faces/targets.txt.new)
endfunction()
