# Fault injection through the built programs: cut input, unreplaceable names.
if(NOT TARGET qxf_cli_runner)
  add_library(qxf_cli_runner STATIC support/cli_runner.cpp)
  target_include_directories(qxf_cli_runner PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(qxf_cli_runner PRIVATE qxf_warnings)
endif()
qxf_test(faults faults.cpp)
target_link_libraries(faults PRIVATE qxf_cli_runner)
qxf_test(interrupt interrupt.cpp LABEL cli)
target_link_libraries(interrupt PRIVATE qxf_cli_runner)
# A disk that fills up: needs root, or a user namespace, to mount a tmpfs.
qxf_test(fulldisk fulldisk.cpp LABEL cli)
target_link_libraries(fulldisk PRIVATE qxf_cli_runner)
