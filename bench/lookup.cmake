# Lookup benchmarks over a large database built by the writers (cached under
# the build directory's benchdata/, about 2.5 GB; delete it when done).
add_executable(lookup_bench ${CMAKE_CURRENT_SOURCE_DIR}/lookup_bench.cc)
target_link_libraries(lookup_bench PRIVATE zavozer_writer havrel
  benchmark::benchmark)
target_compile_definitions(lookup_bench PRIVATE
  ZAVOZER_BENCH_DATA="${CMAKE_BINARY_DIR}/benchdata")
