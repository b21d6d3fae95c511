# SPDX-License-Identifier: MIT
# The in-memory transforms of both programs and the round trip between them.
qxf_test(test_transforms test_transforms.cpp)
# Compact records: the token, the packer's compact body, the header and the
# way back to the plain body.
qxf_test(test_compact test_compact.cpp)
# The walk below the run's folder, with a hook that swaps a folder right
# after the kernel has resolved it: what the walk makes must go to the
# folder it checked, not to whatever stands at its path afterwards.
qxf_test(test_beneath test_beneath.cpp)
target_link_options(test_beneath PRIVATE -Wl,--wrap=syscall)
