# SPDX-License-Identifier: MIT
# The sample font is made by the project's own generator and kept in the
# tree for the quick start; these tests keep the two in step and check the
# font against independent consumers (t1utils, Ghostscript) and the packer.
add_executable(make_sample make_sample.cpp)
target_link_libraries(make_sample PRIVATE qxf_reference qxf_warnings)

set(qxf_sample ${PROJECT_SOURCE_DIR}/samples/sample.pfb)
set(qxf_sample_dir ${CMAKE_CURRENT_BINARY_DIR}/sample)
file(MAKE_DIRECTORY ${qxf_sample_dir})

# Regenerate with: make_sample samples/sample.pfb
add_test(NAME sample_reproducible
         COMMAND sh -c "\"$0\" generated.pfb && cmp generated.pfb \"$1\""
                 $<TARGET_FILE:make_sample> ${qxf_sample}
         WORKING_DIRECTORY ${qxf_sample_dir})
add_test(NAME sample_t1disasm COMMAND make_sample --check-disasm ${qxf_sample})
add_test(NAME sample_renders COMMAND make_sample --check-render ${qxf_sample})
set_tests_properties(sample_t1disasm sample_renders PROPERTIES SKIP_RETURN_CODE 77)

add_test(NAME sample_packs
         COMMAND sh -c "\"$0\" \"$1\" > sample.qxf" $<TARGET_FILE:qxfpack> ${qxf_sample}
         WORKING_DIRECTORY ${qxf_sample_dir})
# Already in fixed form (zero lead bytes, fixed closing lines and trailer), so
# it must come back byte for byte.
add_test(NAME sample_round_trip
         COMMAND sh -c "cp \"$2\" rt.pfb && \"$0\" rt.pfb | \"$1\" && cmp rt.pfb \"$2\""
                 $<TARGET_FILE:qxfpack> $<TARGET_FILE:qxfunpack> ${qxf_sample}
         WORKING_DIRECTORY ${qxf_sample_dir})

set_tests_properties(sample_reproducible sample_t1disasm sample_renders sample_packs
                     PROPERTIES LABELS unit)
# It runs both programs, so the one-core pass takes it too.
set_tests_properties(sample_round_trip PROPERTIES LABELS "unit;programs")
