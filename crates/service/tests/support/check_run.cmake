# Runs a test executable and checks its exit status and output.
#
#   cmake -DEXE=path "-DARGS=a;b" -DSTATUS=101 "-DMATCH=re1;re2" "-DNO_MATCH=re3"
#         -P check_run.cmake
#
# Each MATCH regex must occur in the combined output, each NO_MATCH must not.
execute_process(COMMAND ${EXE} ${ARGS} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
set(problems "")
if(NOT status STREQUAL STATUS)
    string(APPEND problems "exit status ${status}, expected ${STATUS}\n")
endif()
foreach(re IN LISTS MATCH)
    if(NOT out MATCHES "${re}")
        string(APPEND problems "output lacks: ${re}\n")
    endif()
endforeach()
foreach(re IN LISTS NO_MATCH)
    if(out MATCHES "${re}")
        string(APPEND problems "output has: ${re}\n")
    endif()
endforeach()
if(problems)
    message(FATAL_ERROR "${problems}--- output of ${EXE} ${ARGS}:\n${out}")
endif()
