# SPDX-License-Identifier: MIT
# Fault injection through the built programs: cut input, unreplaceable names.
qxf_test(faults faults.cpp PROGRAMS)
target_link_libraries(faults PRIVATE qxf_program_cases)
qxf_test(interrupt interrupt.cpp LABEL cli PROGRAMS)
target_link_libraries(interrupt PRIVATE qxf_program_cases)
# A disk that fills up: needs root, or a user namespace, to mount a tmpfs.
qxf_test(fulldisk fulldisk.cpp LABEL cli PROGRAMS)
target_link_libraries(fulldisk PRIVATE qxf_program_cases)
