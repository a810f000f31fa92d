# The handle, snapshots, threat file, value parsing and CRC32C, the threat-
# file writer, and the C check of the public header.
set(_core_dir ${CMAKE_CURRENT_SOURCE_DIR})

add_library(zavozer_test_support STATIC
  ${CMAKE_SOURCE_DIR}/tests/support/test_files.cc)
target_link_libraries(zavozer_test_support PUBLIC havrel)

foreach(_test crc32c_test value_test thrt_test db_test snapshot_test
        writer_test)
  add_executable(${_test} ${_core_dir}/${_test}.cc)
  target_link_libraries(${_test} PRIVATE zavozer_writer havrel
    zavozer_test_support GTest::gtest_main)
  gtest_discover_tests(${_test})
endforeach()

# Readers against a publisher; meant to run under ThreadSanitizer
# (-DSANITIZE=thread) as well as in the normal build.
add_executable(snapshot_stress_test ${_core_dir}/snapshot_stress_test.cc)
target_link_libraries(snapshot_stress_test PRIVATE zavozer_writer havrel
  zavozer_test_support GTest::gtest_main)
add_test(NAME snapshot_stress_test COMMAND snapshot_stress_test)
set_tests_properties(snapshot_stress_test PROPERTIES TIMEOUT 120)

# The public header compiled as strict C11.
add_executable(c_api_test ${_core_dir}/c_api_test.c)
set_source_files_properties(${_core_dir}/c_api_test.c PROPERTIES
  COMPILE_OPTIONS "-std=c11;-pedantic;-Werror")
set_target_properties(c_api_test PROPERTIES C_STANDARD 11
  C_EXTENSIONS OFF LINKER_LANGUAGE CXX)
target_link_libraries(c_api_test PRIVATE havrel)
add_test(NAME c_api_test COMMAND c_api_test)
