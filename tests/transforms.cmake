# SPDX-License-Identifier: MIT
# The in-memory transforms of both programs and the round trip between them.
qxf_test(test_transforms test_transforms.cpp)
# Compact records: the token, the packer's compact body, the header and the
# way back to the plain body.
qxf_test(test_compact test_compact.cpp)
