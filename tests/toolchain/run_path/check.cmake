# Builds and installs a shared library into <work>/opt, a program linked
# against it into <work>/installed with the build's run-path setting, and
# starts the installed program with no loader path set.
set(here ${CMAKE_CURRENT_LIST_DIR})
file(REMOVE_RECURSE ${QVL_WORK_DIR})

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed (${result}):\n${output}")
    endif()
endfunction()

set(prefix_library ${QVL_WORK_DIR}/opt)
set(prefix_program ${QVL_WORK_DIR}/installed)
foreach(part library program)
    run(${CMAKE_COMMAND} -S ${here}/${part} -B ${QVL_WORK_DIR}/${part} -G ${QVL_GENERATOR}
        -DCMAKE_C_COMPILER=${QVL_C_COMPILER} -DQVL_SOURCE_DIR=${QVL_SOURCE_DIR}
        -DQVL_LIBRARY_PREFIX=${prefix_library})
    run(${CMAKE_COMMAND} --build ${QVL_WORK_DIR}/${part})
    run(${CMAKE_COMMAND} --install ${QVL_WORK_DIR}/${part} --prefix ${prefix_${part}})
endforeach()
run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix_program}/bin/qvl-probe)
