# Runs one script through the runner and checks what it printed (see CMakeLists.txt).
cmake_minimum_required(VERSION 3.25)
string(REGEX REPLACE "\\.pk$" "" base "${SCRIPT}")
include(${CMAKE_CURRENT_LIST_DIR}/script_options.cmake)
# Run from the script's folder with its bare name, so that locations printed in
# stack traces and errors do not depend on where the tree is checked out.
execute_process(COMMAND "${RUNNER}" ${runnerArgs} "${scriptFile}"
                WORKING_DIRECTORY "${dir}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)

set(expectedStatus 0)
if(EXISTS "${base}.status")
  file(READ "${base}.status" expectedStatus)
  string(STRIP "${expectedStatus}" expectedStatus)
endif()
set(failed "")
if(NOT "${status}" STREQUAL "${expectedStatus}")
  string(APPEND failed "exit status ${status}, expected ${expectedStatus}\n")
endif()

# Splits text into a list of lines; characters that CMake lists treat specially
# are replaced first, the same way on both sides of every comparison.
function(split_lines text var)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<lbracket>" text "${text}")
  string(REPLACE "]" "<rbracket>" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# The expected output: the "// expect: TEXT" lines of the script in order, else
# NAME.out, else nothing at all.
file(READ "${SCRIPT}" source)
split_lines("${source}" sourceLines)
set(wantLines "")
set(haveExpect FALSE)
foreach(line IN LISTS sourceLines)
  if(line MATCHES "// expect:(.*)$")
    set(text "${CMAKE_MATCH_1}")
    # One separating space goes; the rest of the line is kept as written (a
    # "^ " REGEX REPLACE would strip every leading space).
    if(text MATCHES "^ (.*)$")
      set(text "${CMAKE_MATCH_1}")
    endif()
    list(APPEND wantLines "${text}")
    set(haveExpect TRUE)
  endif()
endforeach()
if(haveExpect)
  list(APPEND wantLines "")  # the newline that ends the last line
  string(REPLACE ";" "\n" expected "${wantLines}")
  # Shown as written when the output differs.
  string(REPLACE "<lbracket>" "[" expected "${expected}")
  string(REPLACE "<rbracket>" "]" expected "${expected}")
  string(REPLACE "<semicolon>" ";" expected "${expected}")
elseif(EXISTS "${base}.out")
  file(READ "${base}.out" expected)
  split_lines("${expected}" wantLines)
else()
  set(expected "")
  set(wantLines "")
endif()

# Line by line; an expected line of just "*" matches any one line.
split_lines("${out}" gotLines)
list(LENGTH wantLines wantCount)
list(LENGTH gotLines gotCount)
set(same TRUE)
if(NOT wantCount EQUAL gotCount)
  set(same FALSE)
elseif(wantCount GREATER 0)
  math(EXPR last "${wantCount} - 1")
  foreach(i RANGE 0 ${last})
    list(GET wantLines ${i} want)
    list(GET gotLines ${i} got)
    if(NOT want STREQUAL "*" AND NOT want STREQUAL got)
      set(same FALSE)
    endif()
  endforeach()
endif()
if(NOT same)
  string(APPEND failed "standard output differs\n--- expected\n${expected}--- got\n${out}---\n")
endif()

if(EXISTS "${base}.err")
  file(STRINGS "${base}.err" lines)
  foreach(line IN LISTS lines)
    string(FIND "${err}" "${line}" at)
    if(at EQUAL -1)
      string(APPEND failed "standard error lacks: ${line}\n")
    endif()
  endforeach()
endif()
if(failed)
  message(FATAL_ERROR "${SCRIPT}\n${failed}standard error was:\n${err}")
endif()
