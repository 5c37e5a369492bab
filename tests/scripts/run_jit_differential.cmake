# Runs one script through the runner twice, with the native code compiler on
# (--jit) and off (--jit=off), and fails unless both runs print the same
# standard output and standard error and end with the same status.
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
execute_process(COMMAND "${RUNNER}" ${runnerArgs} --jit "${scriptFile}"
                WORKING_DIRECTORY "${dir}"
                OUTPUT_VARIABLE outOn ERROR_VARIABLE errOn RESULT_VARIABLE statusOn)
execute_process(COMMAND "${RUNNER}" ${runnerArgs} --jit=off "${scriptFile}"
                WORKING_DIRECTORY "${dir}"
                OUTPUT_VARIABLE outOff ERROR_VARIABLE errOff RESULT_VARIABLE statusOff)
set(failed "")
if(NOT "${statusOn}" STREQUAL "${statusOff}")
  string(APPEND failed "exit status ${statusOn} with the JIT, ${statusOff} without\n")
endif()
if(NOT "${outOn}" STREQUAL "${outOff}")
  string(APPEND failed "standard output differs\n--- jit\n${outOn}--- interpreter\n${outOff}---\n")
endif()
if(NOT "${errOn}" STREQUAL "${errOff}")
  string(APPEND failed "standard error differs\n--- jit\n${errOn}--- interpreter\n${errOff}---\n")
endif()
if(failed)
  message(FATAL_ERROR "${SCRIPT}\n${failed}")
endif()
