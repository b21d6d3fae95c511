# SPDX-License-Identifier: MIT
# The ordered unit alone, through its public interface as the drivers use
# it: commits in order, the body ring, a failing item's end of the run. A
# unit that loses a wake-up or a byte of its ring hangs the run: the
# timeout, many times a run under ThreadSanitizer, makes that a failure.
qxf_test(test_ordered test_ordered.cpp PROGRAMS TIMEOUT 300)
# The descriptor table grown before the threads share it.
qxf_test(test_sysio test_sysio.cpp)
