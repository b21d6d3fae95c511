# SPDX-License-Identifier: MIT
# The Debian package (debian/) against what the project states elsewhere.
foreach(check version build-depends)
  add_test(NAME debian_${check}
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/debian_package.sh ${check}
                   ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
  set_tests_properties(debian_${check} PROPERTIES LABELS docs)
endforeach()
