# The unit tests that build for every system, Windows included; one list so
# that a new test file runs under both builds.
set(QUILTER_PORTABLE_UNIT_TESTS
  ${PROJECT_SOURCE_DIR}/src/shown_name_test.cc
  ${PROJECT_SOURCE_DIR}/src/pcx/pcx_test.cc
  ${PROJECT_SOURCE_DIR}/src/rle/rle_test.cc
  ${PROJECT_SOURCE_DIR}/src/rle/rle_fast_test.cc
  ${PROJECT_SOURCE_DIR}/src/rle/rle_runs_test.cc
  ${PROJECT_SOURCE_DIR}/src/cli/output_name_test.cc
  ${PROJECT_SOURCE_DIR}/src/cli/wildcard_test.cc
  ${PROJECT_SOURCE_DIR}/src/disk/long_path_test.cc
  ${PROJECT_SOURCE_DIR}/src/disk/file_id_set_test.cc
  ${PROJECT_SOURCE_DIR}/src/disk/access_list_test.cc
  ${PROJECT_SOURCE_DIR}/src/disk/temp_name_test.cc
)
