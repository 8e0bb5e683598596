# Until the top-level CMakeLists adds this folder itself, bench/run.sh passes
# this file as CMAKE_PROJECT_zunder_builder_INCLUDE. Subfolders cannot be added
# late, so it reads bench/CMakeLists.txt into the top level once everything
# there is defined, and does nothing if the top level added the folder.
set(ZB_BENCH_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
function(zb_bench_attach)
  if(NOT TARGET zb_bench_baseline)
    include(${ZB_BENCH_SOURCE_DIR}/CMakeLists.txt)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zb_bench_attach)
