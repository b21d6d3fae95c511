# SPDX-License-Identifier: MIT
# Unit tests of the core: cipher, whitespace and tail matching, the walk, the
# record header reader.
qxf_test(test_core test_core.cpp)
