# cmake -DPROGRAM=path -DWORKDIR=dir [-DEMULATOR=runner] -P RunInFreshDir.cmake
# Empties WORKDIR, runs PROGRAM there (through EMULATOR, a list, when given:
# wine for a Windows build), and fails when the program does.
if(NOT PROGRAM OR NOT WORKDIR)
  message(FATAL_ERROR "PROGRAM and WORKDIR are required")
endif()
file(REMOVE_RECURSE ${WORKDIR})
file(MAKE_DIRECTORY ${WORKDIR})
execute_process(COMMAND ${EMULATOR} ${PROGRAM}
  WORKING_DIRECTORY ${WORKDIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${result}")
endif()
