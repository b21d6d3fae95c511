# Tests of the built programs, run as child processes in scratch directories.
add_library(qxf_cli_runner STATIC support/cli_runner.cpp)
target_include_directories(qxf_cli_runner PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(qxf_cli_runner PRIVATE qxf_warnings)

qxf_test(cli_pack cli_pack.cpp LABEL cli)
target_link_libraries(cli_pack PRIVATE qxf_cli_runner)
qxf_test(cli_unpack cli_unpack.cpp LABEL cli)
target_link_libraries(cli_unpack PRIVATE qxf_cli_runner)
qxf_test(pipeline pipeline.cpp LABEL cli)
target_link_libraries(pipeline PRIVATE qxf_cli_runner)
qxf_test(limits limits.cpp LABEL cli)
target_link_libraries(limits PRIVATE qxf_cli_runner)
