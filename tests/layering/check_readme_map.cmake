# Fails when the README's source map (its "## Source map" section) leaves out a
# folder of the source tree, names a path that does not exist, or states an
# include order other than the layer list that the include test enforces.
# Run with -DROOT=<source tree>; -DREADME=<file> checks another file against
# that tree.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

if(NOT DEFINED README)
  set(README ${ROOT}/README.md)
endif()
file(READ ${README} text)

# The section, from its heading to the next heading of the same level.
set(heading "\n## Source map\n")
string(FIND "${text}" "${heading}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${README}: no \"## Source map\" section")
endif()
string(LENGTH "${heading}" skip)
math(EXPR start "${start} + ${skip}")
string(SUBSTRING "${text}" ${start} -1 map)
string(FIND "${map}" "\n## " end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${map}" 0 ${end} map)
endif()

# Every path below src/ or tools/ that the map names.
string(REGEX MATCHALL "(^|[^A-Za-z0-9_./-])(src|tools)/[A-Za-z0-9_./-]*[A-Za-z0-9_]" found "${map}")
set(named "")
foreach(item IN LISTS found)
  string(REGEX REPLACE "^[^A-Za-z0-9]" "" path "${item}")
  list(APPEND named "${path}")
endforeach()
list(REMOVE_DUPLICATES named)

set(faults "")
foreach(path IN LISTS named)
  if(NOT EXISTS ${ROOT}/${path})
    string(APPEND faults "the map names ${path}, which does not exist\n")
  endif()
endforeach()

# The folders: those of the layer list and those the source files lie in.
set(folders ${layers})
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/src/* ${ROOT}/tools/*)
foreach(file IN LISTS files)
  layer_of(${file} layer)
  if(NOT layer STREQUAL "")
    list(APPEND folders ${layer})
  endif()
endforeach()
list(REMOVE_DUPLICATES folders)
foreach(layer IN LISTS folders)
  if(layer STREQUAL "tools")
    # The tools are named one by one (tools/pelkor, ...).
    set(tools ${named})
    list(FILTER tools INCLUDE REGEX "^tools(/|$)")
    if(NOT tools)
      string(APPEND faults "the map names nothing below tools/\n")
    endif()
    continue()
  endif()
  if(NOT IS_DIRECTORY ${ROOT}/src/${layer})
    string(APPEND faults "layer ${layer} of tests/layering/layers.cmake has no folder src/${layer}\n")
  endif()
  list(FIND named "src/${layer}" at)
  if(at EQUAL -1)
    string(APPEND faults "src/${layer} is missing from the map\n")
  endif()
endforeach()

# The include order the map states, against the layer list.
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${map}")
if(flat MATCHES "Includes only run downward in the order ([a-z/]+(, [a-z/]+)*)")
  string(REPLACE ", " ";" stated "${CMAKE_MATCH_1}")
  if(NOT stated STREQUAL layers)
    string(REPLACE ";" ", " want "${layers}")
    string(APPEND faults "the map states the include order \"${CMAKE_MATCH_1}\"; the layer list is \"${want}\"\n")
  endif()
else()
  string(APPEND faults "the map states no include order (\"Includes only run downward in the order ...;\")\n")
endif()

if(faults)
  message(FATAL_ERROR "${README}: the source map does not match the source tree:\n${faults}")
endif()
