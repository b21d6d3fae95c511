# SPDX-License-Identifier: MIT
# Tests of the built programs, run as child processes in scratch directories:
# all of them labelled programs.
qxf_test(cli_pack cli_pack.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_pack PRIVATE qxf_program_cases)
qxf_test(cli_unpack cli_unpack.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_unpack PRIVATE qxf_program_cases)
qxf_test(pipeline pipeline.cpp LABEL cli PROGRAMS)
target_link_libraries(pipeline PRIVATE qxf_program_cases)
qxf_test(cli_files_from cli_files_from.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_files_from PRIVATE qxf_program_cases)
qxf_test(limits limits.cpp LABEL cli PROGRAMS)
target_link_libraries(limits PRIVATE qxf_program_cases)
qxf_test(links links.cpp LABEL cli PROGRAMS)
target_link_libraries(links PRIVATE qxf_program_cases)
qxf_test(cli_unpack_options cli_unpack_options.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_unpack_options PRIVATE qxf_program_cases)
qxf_test(cli_compact cli_compact.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_compact PRIVATE qxf_program_cases)
qxf_test(cli_both cli_both.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_both PRIVATE qxf_program_cases)
# The terminal checks once more on a pseudo-terminal of a private devpts,
# which the runner mounts where the system gives none (a fresh chroot):
# there they run instead of skipping.
add_test(NAME CliTerminalsOnAPrivateDevpts
         COMMAND cli_unpack_options --gtest_filter=CliUnpackOptions.Terminals)
set_tests_properties(CliTerminalsOnAPrivateDevpts PROPERTIES
  ENVIRONMENT QXF_TEST_PRIVATE_PTS=1 LABELS "cli;programs")
