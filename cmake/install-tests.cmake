# Tests of what gets installed and packaged, run by ctest next to the gtest
# suite. The scripts take the build tree, the source tree and the version;
# exit status 77 means skipped (a tool it needs is not installed, the message
# says which).

set(ORVIN_SCRIPT_TESTS ${PROJECT_SOURCE_DIR}/tests/scripts)

add_test(NAME install_tree
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                 ${PROJECT_VERSION})
add_test(NAME debian_package
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                 ${PROJECT_VERSION} ${ORVIN_PACKAGE_VERSION})
add_test(NAME debian_package_lint
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/package_lint_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                 ${PROJECT_VERSION} ${ORVIN_PACKAGE_VERSION})
add_test(NAME bash_completion
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/completion_test.sh ${PROJECT_SOURCE_DIR})
add_test(NAME zsh_completion
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/shell_completion_test.sh zsh ${PROJECT_SOURCE_DIR})
add_test(NAME fish_completion
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/shell_completion_test.sh fish ${PROJECT_SOURCE_DIR})
add_test(NAME schedule_examples
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/schedule_test.sh $<TARGET_FILE:orvin_csv> ${PROJECT_SOURCE_DIR})
add_test(NAME csv_readback
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/csv_readback_test.sh $<TARGET_FILE:orvin_csv> ${PROJECT_SOURCE_DIR})
add_test(NAME hardening
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/hardening_test.sh $<TARGET_FILE:orvin_csv> ${ORVIN_HARDEN} ${ORVIN_FORTIFY})
add_test(NAME make_install
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/make_install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                 ${PROJECT_VERSION})
add_test(NAME readme_examples
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/readme_examples_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
# The source packages' files (debian/, packaging/rpm/) agree with the
# project's version, changelog, copyright and maintainer.
add_test(NAME source_packages COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/check-sources ${PROJECT_SOURCE_DIR})
# The packages' version follows the code (packaging/dist).
add_test(NAME package_version COMMAND bash ${ORVIN_SCRIPT_TESTS}/package_version_test.sh ${PROJECT_SOURCE_DIR})
add_test(NAME manual_page_lint
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/manual_page_lint_test.sh ${PROJECT_SOURCE_DIR})

set_tests_properties(install_tree make_install debian_package debian_package_lint bash_completion zsh_completion
                     fish_completion manual_page_lint readme_examples schedule_examples csv_readback hardening
                     source_packages package_version PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
set_tests_properties(install_tree make_install PROPERTIES LABELS install)
set_tests_properties(debian_package debian_package_lint PROPERTIES LABELS "install;package")
set_tests_properties(hardening source_packages package_version PROPERTIES LABELS package)
set_tests_properties(bash_completion zsh_completion fish_completion manual_page_lint readme_examples
                     schedule_examples csv_readback PROPERTIES LABELS doc)
# cpack brings the build tree up to date before it installs from it; keep it
# apart from the other install runs.
set_tests_properties(install_tree make_install debian_package debian_package_lint
                     PROPERTIES RESOURCE_LOCK orvin_build_tree)

# The benchmarks' figures generator, and the README's and BENCHMARKS.md's
# figures against the measured file they come from.
add_test(NAME benchmark_figures COMMAND bash ${ORVIN_SCRIPT_TESTS}/figures_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(benchmark_figures PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS doc)

# Directory mode's results whatever its threads do: random trees on several
# CPU counts and descriptor and address-space limits, compared byte for byte.
add_test(NAME same_results
         COMMAND bash ${ORVIN_SCRIPT_TESTS}/same_results_test.sh $<TARGET_FILE:orvin_csv> ${PROJECT_SOURCE_DIR})
set_tests_properties(same_results PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS threads)
