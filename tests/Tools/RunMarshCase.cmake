# Runs the tool on one bad input and checks that it fails cleanly:
#   - the exit status is a plain non-zero status (not a crash by a signal);
#   - standard error matches EXPECTED (a regular expression);
#   - no file whose name starts with OUT's (the output, with any extension the case gives it)
#     exists afterwards, nor any temporary file beside it.
# MARSH is the tool, ARGS its arguments separated by "|", in which @OUT@ stands for OUT.
get_filename_component(out_dir "${OUT}" DIRECTORY)
get_filename_component(out_name "${OUT}" NAME)
file(MAKE_DIRECTORY "${out_dir}")
file(GLOB stale "${OUT}*" "${out_dir}/.${out_name}*")
if(stale)
  file(REMOVE ${stale})
endif()
string(REPLACE "@OUT@" "${OUT}" args "${ARGS}")
string(REPLACE "|" ";" args "${args}")
execute_process(COMMAND "${MARSH}" ${args}
                RESULT_VARIABLE status OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
set(report "command: ${MARSH} ${args}\nstatus: ${status}\nstdout:\n${stdout}\nstderr:\n${stderr}")
if(NOT status MATCHES "^[0-9]+$")
  message(FATAL_ERROR "the tool did not exit normally\n${report}")
endif()
if(status EQUAL 0)
  message(FATAL_ERROR "the tool succeeded on bad input\n${report}")
endif()
if(NOT stderr MATCHES "${EXPECTED}")
  message(FATAL_ERROR "standard error does not match '${EXPECTED}'\n${report}")
endif()
file(GLOB leftovers "${OUT}*" "${out_dir}/.${out_name}*")
if(leftovers)
  message(FATAL_ERROR "files were left behind: ${leftovers}\n${report}")
endif()
