# Overlay and prevalence files, SipHash, lookups and batches.
set(_lookup_dir ${CMAKE_CURRENT_SOURCE_DIR})

add_executable(siphash_test ${_lookup_dir}/siphash_test.cc)
target_link_libraries(siphash_test PRIVATE havrel OpenSSL::Crypto
  GTest::gtest_main)
gtest_discover_tests(siphash_test)

add_executable(overlay_prev_test ${_lookup_dir}/overlay_prev_test.cc)
target_link_libraries(overlay_prev_test PRIVATE zavozer_writer havrel
  OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(overlay_prev_test)

add_executable(lookup_test ${_lookup_dir}/lookup_test.cc)
target_link_libraries(lookup_test PRIVATE zavozer_writer havrel
  OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(lookup_test)

# The batch must answer exactly as the single lookup, with and without its
# prefetch passes: the same property test runs against a second copy of the
# library built without them.
add_executable(batch_test ${_lookup_dir}/batch_test.cc)
target_link_libraries(batch_test PRIVATE zavozer_writer havrel
  OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(batch_test TEST_PREFIX "prefetch.")

get_target_property(_havrel_sources havrel SOURCES)
list(TRANSFORM _havrel_sources PREPEND ${CMAKE_SOURCE_DIR}/reader/)
add_library(havrel_no_prefetch STATIC ${_havrel_sources})
target_compile_definitions(havrel_no_prefetch PRIVATE ZAVOZER_BATCH_PREFETCH=0)
target_link_libraries(havrel_no_prefetch PUBLIC zavozer_format zavozer_platform
  Threads::Threads)
target_include_directories(havrel_no_prefetch PUBLIC
  $<TARGET_PROPERTY:havrel,INTERFACE_INCLUDE_DIRECTORIES>)
get_target_property(_writer_sources zavozer_writer SOURCES)
list(TRANSFORM _writer_sources PREPEND ${CMAKE_SOURCE_DIR}/writer/)
add_executable(batch_no_prefetch_test ${_lookup_dir}/batch_test.cc
  ${_writer_sources})
target_include_directories(batch_no_prefetch_test PRIVATE
  $<TARGET_PROPERTY:zavozer_writer,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(batch_no_prefetch_test PRIVATE havrel_no_prefetch
  OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(batch_no_prefetch_test TEST_PREFIX "no_prefetch.")

# Replaces malloc to count allocations; not under a sanitizer, which owns
# malloc itself.
if(NOT SANITIZE)
  add_executable(batch_alloc_test ${_lookup_dir}/batch_alloc_test.cc)
  target_link_libraries(batch_alloc_test PRIVATE zavozer_writer havrel
    OpenSSL::Crypto GTest::gtest_main)
  gtest_discover_tests(batch_alloc_test)
endif()

add_executable(prevalence_batch_test ${_lookup_dir}/prevalence_batch_test.cc
  ${CMAKE_SOURCE_DIR}/tests/support/test_files.cc)
target_link_libraries(prevalence_batch_test PRIVATE zavozer_writer havrel
  GTest::gtest_main)
gtest_discover_tests(prevalence_batch_test)
