# Per-target include directories. No directory of the source tree is put on
# any include path: each library publishes the headers it names through a
# directory of symbolic links in the build tree, so a target sees exactly
# the headers of what it links. A layer that includes a header of a layer it
# does not link fails to compile, and reader/internal.h is reachable only
# through havrel_internal, which the reader, its tests and its fuzzers link.
#
# zavozer_headers(<target> <PUBLIC|INTERFACE> <source dir> <header>...)
function(zavozer_headers target scope dir)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root}/${dir})
  foreach(header IN LISTS ARGN)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${dir}/${header}
         ${root}/${dir}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# zavozer_tree(<target> <source dir>): the whole folder, for tests, fuzzers
# and benchmarks that share helpers by path ("tests/support/...").
function(zavozer_tree target dir)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${dir} ${root}/${dir} SYMBOLIC)
  target_include_directories(${target} INTERFACE ${root})
endfunction()
