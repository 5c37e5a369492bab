# Runs one script through the runner twice, with the optimisations on and with
# --optimize=off, and fails unless both runs print the same standard output and
# standard error and end with the same status (instruction offsets in stack
# traces aside).
cmake_minimum_required(VERSION 3.25)
get_filename_component(dir "${SCRIPT}" DIRECTORY)
get_filename_component(scriptFile "${SCRIPT}" NAME)
# The script's own runner options, as run_script.cmake reads them.
file(STRINGS "${SCRIPT}" argLines REGEX "^// args:")
set(runnerArgs "")
foreach(line IN LISTS argLines)
  string(REGEX REPLACE "^// args:[ ]*" "" line "${line}")
  separate_arguments(options UNIX_COMMAND "${line}")
  list(APPEND runnerArgs ${options})
endforeach()
execute_process(COMMAND "${RUNNER}" ${runnerArgs} "${scriptFile}"
                WORKING_DIRECTORY "${dir}"
                OUTPUT_VARIABLE outOn ERROR_VARIABLE errOn RESULT_VARIABLE statusOn)
execute_process(COMMAND "${RUNNER}" ${runnerArgs} --optimize=off "${scriptFile}"
                WORKING_DIRECTORY "${dir}"
                OUTPUT_VARIABLE outOff ERROR_VARIABLE errOff RESULT_VARIABLE statusOff)
# Stack traces name instruction offsets, which differ between the two codes
# by design; everything else must be the same.
foreach(var outOn errOn outOff errOff)
  string(REGEX REPLACE "\\[ip=[0-9]+," "[ip=*," ${var} "${${var}}")
endforeach()
set(failed "")
if(NOT "${statusOn}" STREQUAL "${statusOff}")
  string(APPEND failed "exit status ${statusOn} optimised, ${statusOff} not\n")
endif()
if(NOT "${outOn}" STREQUAL "${outOff}")
  string(APPEND failed "standard output differs\n--- optimised\n${outOn}--- not optimised\n${outOff}---\n")
endif()
if(NOT "${errOn}" STREQUAL "${errOff}")
  string(APPEND failed "standard error differs\n--- optimised\n${errOn}--- not optimised\n${errOff}---\n")
endif()
if(failed)
  message(FATAL_ERROR "${SCRIPT}\n${failed}")
endif()
