# Tests of the built programs, run as child processes in scratch directories.
qxf_test(cli_pack cli_pack.cpp LABEL cli)
target_link_libraries(cli_pack PRIVATE qxf_cli_runner)
qxf_test(cli_unpack cli_unpack.cpp LABEL cli)
target_link_libraries(cli_unpack PRIVATE qxf_cli_runner)
qxf_test(pipeline pipeline.cpp LABEL cli)
target_link_libraries(pipeline PRIVATE qxf_cli_runner)
