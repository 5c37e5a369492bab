# Runs one script through the runner twice, with the option ON (may be empty)
# and with the option OFF, and fails unless both runs print the same standard
# output and standard error and end with the same status (instruction offsets
# in stack traces aside: they differ between the optimised and plain codes by
# design).  The tests use it with the optimisations and with the JIT.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/script_options.cmake)
execute_process(COMMAND "${RUNNER}" ${runnerArgs} ${ON} "${scriptFile}"
                WORKING_DIRECTORY "${dir}"
                OUTPUT_VARIABLE outOn ERROR_VARIABLE errOn RESULT_VARIABLE statusOn)
execute_process(COMMAND "${RUNNER}" ${runnerArgs} ${OFF} "${scriptFile}"
                WORKING_DIRECTORY "${dir}"
                OUTPUT_VARIABLE outOff ERROR_VARIABLE errOff RESULT_VARIABLE statusOff)
foreach(var outOn errOn outOff errOff)
  string(REGEX REPLACE "\\[ip=[0-9]+," "[ip=*," ${var} "${${var}}")
endforeach()
set(failed "")
if(NOT "${statusOn}" STREQUAL "${statusOff}")
  string(APPEND failed "exit status ${statusOn} with '${ON}', ${statusOff} with '${OFF}'\n")
endif()
if(NOT "${outOn}" STREQUAL "${outOff}")
  string(APPEND failed "standard output differs\n--- ${ON}\n${outOn}--- ${OFF}\n${outOff}---\n")
endif()
if(NOT "${errOn}" STREQUAL "${errOff}")
  string(APPEND failed "standard error differs\n--- ${ON}\n${errOn}--- ${OFF}\n${errOff}---\n")
endif()
if(failed)
  message(FATAL_ERROR "${SCRIPT}\n${failed}")
endif()
