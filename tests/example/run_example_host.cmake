# Runs the example host, under the build's emulator when there is one, in an empty folder, and
# checks that it drove the dome through the library: the move repeated by the library's worker,
# then the stop and the preset sent at once, and a clean exit.
#   cmake -DPROGRAM=<example_host> -DEMULATOR=<a|b|c> -DWORKDIR=<folder> -P run_example_host.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${WORKDIR}")
file(MAKE_DIRECTORY "${WORKDIR}")
execute_process(COMMAND ${emulator} "${PROGRAM}" WORKING_DIRECTORY "${WORKDIR}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result TIMEOUT 600)
message("${out}${err}")
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "the example host ended with ${result}")
endif()
string(REPLACE "\r" "" out "${out}")
# Up at the default speeds (78 %), repeated; stop; preset 3, which the worker may repeat before
# the host's stop comes.
set(up "02 01 01 04 00 08 02 01 0E C6 C6 9D")
set(stop "02 01 01 00 00 04 02 01 0E 00 00 11")
set(preset "02 01 02 03 08 02 01 0E 80 60 F1")
set(expected "line 1 repeat ${up}\n(line 1 repeat ${up}\n)*-- stop\nline 1 direct ${stop}\n-- go to preset 3\nline 1 direct ${preset}\n(line 1 repeat ${preset}\n)*line 1 direct ${stop}\n$")
if(NOT out MATCHES "${expected}")
  message(FATAL_ERROR "the example host's frames are not the expected ones")
endif()
