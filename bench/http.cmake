# The HTTP baseline: a bare libmicrohttpd server with the daemon's flags and
# reply shape, run side by side with zavozer under wrk (see README "http").
add_executable(http_minimal ${CMAKE_CURRENT_SOURCE_DIR}/http_minimal.cc)
target_link_libraries(http_minimal PRIVATE PkgConfig::MHD)
