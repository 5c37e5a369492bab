# Runs one debugger session: the runner with --debug (or the options in
# NAME.flags) on NAME.pk, standard input from NAME.in; standard output must
# equal NAME.out and the exit status NAME.status.
set(flags --debug)
if(EXISTS ${DIR}/${NAME}.flags)
  file(STRINGS ${DIR}/${NAME}.flags flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
endif()
execute_process(COMMAND ${RUNNER} ${flags} ${NAME}.pk INPUT_FILE ${DIR}/${NAME}.in
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status
                WORKING_DIRECTORY ${DIR})
file(READ ${DIR}/${NAME}.out expected)
file(STRINGS ${DIR}/${NAME}.status expectedStatus)
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "standard output differs:\n--- expected\n${expected}\n--- got\n${out}\n--- stderr\n${err}")
endif()
if(NOT status STREQUAL expectedStatus)
  message(FATAL_ERROR "exit status ${status}, expected ${expectedStatus}\n${err}")
endif()
