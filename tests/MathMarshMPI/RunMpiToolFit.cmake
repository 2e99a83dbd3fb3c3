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

# A scalar field (the first displacement component as `value`): the ranks' MODEL records it as
# one process's does, byte for byte.
file(STRINGS ${DATA} lines)
set(scalar "x,y,z,value\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^[-+0-9.]")
    string(REGEX REPLACE "^([^,]*,[^,]*,[^,]*,[^,]*),.*$" "\\1" row "${line}")
    string(APPEND scalar "${row}\n")
  endif()
endforeach()
file(WRITE ${OUT}/scalar.csv "${scalar}")
set(fit fit ${OUT}/scalar.csv --pum --max-per-box 80 --threads 1)
execute_process(COMMAND ${MARSH} ${fit} -o ${OUT}/scalar-one.model RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "single-process fit of a scalar field failed (${rc}):\n${out}\n${err}")
endif()
execute_process(COMMAND ${MPIEXEC} ${root} --oversubscribe -np ${RANKS} ${MARSH} ${fit}
                        -o ${OUT}/scalar-ranks.model
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT rc EQUAL 0 OR NOT out MATCHES "constraint error: max")
  message(FATAL_ERROR "fit of a scalar field over ${RANKS} ranks failed (${rc}):\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/scalar-one.model
                        ${OUT}/scalar-ranks.model RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "the scalar MODEL of ${RANKS} ranks differs from that of one process")
endif()

# A tolerance no fit meets: the job fails as one process does, and writes no MODEL.
file(REMOVE ${OUT}/strict.model)
execute_process(COMMAND ${MPIEXEC} ${root} --oversubscribe -np ${RANKS} ${MARSH} fit ${DATA}
                        --pum --max-per-box 80 --threads 1 --tolerance 1e-300
                        -o ${OUT}/strict.model
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT rc EQUAL 1 OR NOT err MATCHES "the fit misses its constraints" OR EXISTS ${OUT}/strict.model)
  message(FATAL_ERROR "a fit above the tolerance was not refused (${rc}):\n${out}\n${err}")
endif()

# '-o -': the MODEL alone on standard output, the summary on standard error.
execute_process(COMMAND ${MPIEXEC} ${root} --oversubscribe -np ${RANKS} ${MARSH} fit ${DATA}
                        --pum --max-per-box 80 --threads 1 -o -
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
string(SUBSTRING "${out}" 0 4 magic)
if(NOT rc EQUAL 0 OR NOT magic STREQUAL "ZMF1" OR out MATCHES "ranks:"
   OR NOT err MATCHES "ranks: +${RANKS}")
  message(FATAL_ERROR "'-o -' over ${RANKS} ranks mixed the summary into the MODEL (${rc}):\n${err}")
endif()
