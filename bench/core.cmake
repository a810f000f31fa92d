# Threat-file load against CRC32C and page mapping, value parsing, and the
# reader enter/leave pair.
set(_core_bench_dir ${CMAKE_CURRENT_SOURCE_DIR})

add_executable(load_bench ${_core_bench_dir}/load_bench.cc)
target_link_libraries(load_bench PRIVATE zavozer_writer havrel
  benchmark::benchmark)

add_executable(reader_bench ${_core_bench_dir}/reader_bench.cc)
target_link_libraries(reader_bench PRIVATE zavozer_writer havrel
  benchmark::benchmark benchmark::benchmark_main)
