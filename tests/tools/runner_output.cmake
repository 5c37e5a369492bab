# Checks of the runner's exit status and standard error (see CMakeLists.txt).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/folder.pk")
file(WRITE "${WORK}/bad.pk" "fn Main() {\n  do { }\n}\n")
string(ASCII 27 esc)
set(failed "")

function(run_runner)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
                  WORKING_DIRECTORY "${WORK}")
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(status "${status}" PARENT_SCOPE)
endfunction()

# A directory, or a path through a file, is no source: the error names the
# path and the reason, and the run fails with -11 (status 245).
foreach(case "folder.pk|is a directory" "bad.pk/inner.pk|Not a directory"
             "missing.pk|No such file or directory")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 path)
  list(GET case 1 reason)
  run_runner("${RUNNER}" "${path}")
  if(NOT status EQUAL 245)
    string(APPEND failed "${path}: exit status ${status}, expected 245\n")
  endif()
  string(FIND "${err}" "Could not open file: ${path}: ${reason}\n" at)
  if(at EQUAL -1)
    string(APPEND failed "${path}: standard error lacks the path and '${reason}':\n${err}\n")
  endif()
endforeach()

# Standard error that is a pipe gets no colour.
run_runner("${RUNNER}" bad.pk)
string(FIND "${err}" "Expected 'while' after 'do' block." at)
if(at EQUAL -1)
  string(APPEND failed "bad.pk: the syntax error is missing:\n${err}\n")
endif()
string(FIND "${err}" "${esc}[" at)
if(NOT at EQUAL -1)
  string(APPEND failed "colour sequences on a pipe:\n${err}\n")
endif()

# On a terminal the log is coloured unless NO_COLOR is set.  script(1) gives
# the runner a terminal; without it this half cannot be checked.
find_program(SCRIPT_TOOL script)
if(SCRIPT_TOOL)
  run_runner("${SCRIPT_TOOL}" -qec "\"${RUNNER}\" bad.pk" /dev/null)
  string(FIND "${out}" "${esc}[" at)
  if(at EQUAL -1)
    string(APPEND failed "no colour on a terminal:\n${out}\n")
  endif()
  run_runner(${CMAKE_COMMAND} -E env NO_COLOR=1 "${SCRIPT_TOOL}" -qec "\"${RUNNER}\" bad.pk" /dev/null)
  string(FIND "${out}" "Expected 'while'" seen)
  string(FIND "${out}" "${esc}[" at)
  if(seen EQUAL -1 OR NOT at EQUAL -1)
    string(APPEND failed "NO_COLOR is not honoured on a terminal:\n${out}\n")
  endif()
else()
  message(STATUS "script(1) not found: the terminal half is not checked")
endif()

if(failed)
  message(FATAL_ERROR "${failed}")
endif()
