# Benchmarks: every bench/<name>.cpp is one Google Benchmark program bench_<name>; they print figures only.
find_package(benchmark REQUIRED)
file(GLOB TALLOWEN_BENCHES CONFIGURE_DEPENDS bench/*.cpp)
foreach(bench_source IN LISTS TALLOWEN_BENCHES)
  get_filename_component(name ${bench_source} NAME_WE)
  add_executable(bench_${name} ${bench_source})
  target_link_libraries(bench_${name} PRIVATE tallowen_app tallowen_blocker tallowen_dns benchmark::benchmark)
  target_compile_definitions(bench_${name} PRIVATE TALLOWEN_BINARY_DIR="${CMAKE_BINARY_DIR}")
endforeach()
