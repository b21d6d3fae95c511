# SPDX-License-Identifier: MIT
# Tests of the built programs, run as child processes in scratch directories:
# all of them labelled programs.
qxf_test(cli_pack cli_pack.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_pack PRIVATE qxf_cli_runner)
qxf_test(cli_unpack cli_unpack.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_unpack PRIVATE qxf_cli_runner)
qxf_test(pipeline pipeline.cpp LABEL cli PROGRAMS)
target_link_libraries(pipeline PRIVATE qxf_cli_runner)
qxf_test(cli_files_from cli_files_from.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_files_from PRIVATE qxf_cli_runner)
qxf_test(limits limits.cpp LABEL cli PROGRAMS)
target_link_libraries(limits PRIVATE qxf_cli_runner)
qxf_test(links links.cpp LABEL cli PROGRAMS)
target_link_libraries(links PRIVATE qxf_cli_runner)
qxf_test(cli_unpack_options cli_unpack_options.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_unpack_options PRIVATE qxf_cli_runner)
qxf_test(cli_compact cli_compact.cpp LABEL cli PROGRAMS)
target_link_libraries(cli_compact PRIVATE qxf_cli_runner)
