# The fast cipher and walk paths against byte-at-a-time references.
qxf_test(test_cipher_paths test_cipher_paths.cpp)
