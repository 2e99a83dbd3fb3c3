# marsh fit --pum launched by mpirun: the MODEL written by RANKS ranks is, byte for byte, the
# MODEL of one process; the summary shows every rank; a box that cannot be solved fails the
# job with the tool's failure status and names the box.
# Arguments: MARSH, MPIEXEC, DATA (a constraint table), OUT (a scratch directory), RANKS.
file(MAKE_DIRECTORY ${OUT})
set(root "")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
  set(root --allow-run-as-root)
endif()
set(fit fit ${DATA} --pum --max-per-box 80 --threads 1)

execute_process(COMMAND ${MARSH} ${fit} -o ${OUT}/one.model RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "single-process fit failed (${rc}):\n${out}\n${err}")
endif()
execute_process(COMMAND ${MPIEXEC} ${root} --oversubscribe -np ${RANKS} ${MARSH} ${fit}
                        -o ${OUT}/ranks.model
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fit over ${RANKS} ranks failed (${rc}):\n${out}\n${err}")
endif()
math(EXPR last "${RANKS} - 1")
if(NOT out MATCHES "ranks: +${RANKS}" OR NOT out MATCHES "\n +${last} +[0-9]+ +[0-9]+"
   OR NOT out MATCHES "balance: +rows max/mean")
  message(FATAL_ERROR "the summary misses the ranks:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/one.model ${OUT}/ranks.model
                RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "the MODEL of ${RANKS} ranks differs from that of one process")
endif()

# A system limit (290 equations) above the complement's 240 constraints but below the largest
# boxes of up to 400 points: boxes fail, wherever they are solved.
file(REMOVE ${OUT}/failed.model)
execute_process(COMMAND ${MPIEXEC} ${root} --oversubscribe -np ${RANKS} ${MARSH} fit ${DATA}
                        --pum --max-per-box 400 --threads 1 --max-dim-scale 0.1
                        -o ${OUT}/failed.model
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(rc EQUAL 0 OR NOT err MATCHES "marsh: box [0-9]+: " OR EXISTS ${OUT}/failed.model)
  message(FATAL_ERROR "a failing box did not fail the job (${rc}):\n${out}\n${err}")
endif()
