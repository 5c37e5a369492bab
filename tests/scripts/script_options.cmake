# Sets dir, scriptFile and runnerArgs for SCRIPT: its folder, its bare name and
# the runner options of its "// args: OPTIONS" lines (blank-separated).
get_filename_component(dir "${SCRIPT}" DIRECTORY)
get_filename_component(scriptFile "${SCRIPT}" NAME)
file(STRINGS "${SCRIPT}" argLines REGEX "^// args:")
set(runnerArgs "")
foreach(line IN LISTS argLines)
  string(REGEX REPLACE "^// args:[ ]*" "" line "${line}")
  separate_arguments(options UNIX_COMMAND "${line}")
  list(APPEND runnerArgs ${options})
endforeach()
