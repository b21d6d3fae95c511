# SPDX-License-Identifier: MIT
# The core's paths for every instruction set against byte-at-a-time
# references. A build capped by QXF_CPU_CAP checks that the cap holds.
qxf_test(test_cipher_paths test_cipher_paths.cpp)
if(NOT QXF_CPU_CAP STREQUAL "detect")
  target_compile_definitions(test_cipher_paths PRIVATE QXF_TEST_CPU_CAP=${QXF_CPU_CAP})
endif()
