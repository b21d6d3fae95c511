qxf_test(test_transforms test_transforms.cpp)
