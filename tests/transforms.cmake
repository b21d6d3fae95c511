# SPDX-License-Identifier: MIT
# The in-memory transforms of both programs and the round trip between them.
qxf_test(test_transforms test_transforms.cpp)
