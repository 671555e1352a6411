# Benchmarks: every bench/<name>.cpp is one Google Benchmark program bench_<name>; they print figures only.
find_package(benchmark REQUIRED)
file(GLOB TALLOWEN_BENCHES CONFIGURE_DEPENDS bench/*.cpp)
foreach(bench_source IN LISTS TALLOWEN_BENCHES)
  get_filename_component(name ${bench_source} NAME_WE)
  add_executable(bench_${name} ${bench_source})
  target_link_libraries(bench_${name} PRIVATE tallowen_app tallowen_blocker tallowen_dns tallowen_test_doubles
    benchmark::benchmark)
  # Fixtures shared with the tests (tests/support/).
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(TARGET tallowen_account_service)
    target_link_libraries(bench_${name} PRIVATE tallowen_account_service)
  endif()
  if(name STREQUAL "window_start")
    # The idle window is driven over WebDriver with the tests' client, signed in to the local account service.
    pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
    target_sources(bench_${name} PRIVATE tests/support/webdriver.cpp tests/support/port_reservation.cpp)
    target_link_libraries(bench_${name} PRIVATE PkgConfig::X11 PkgConfig::HTTPLIB PkgConfig::SODIUM)
  endif()
  if(name STREQUAL "installed_apps")
    target_link_libraries(bench_${name} PRIVATE tallowen_platform_pixbuf)
  endif()
endforeach()
# The bare web view the window benchmark compares the application with: GTK and WebKitGTK alone.
add_executable(bench_bare_window bench/bare_window/main.cpp)
target_compile_options(bench_bare_window PRIVATE ${TALLOWEN_WARNINGS})
pkg_check_modules(BARE_WINDOW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
target_link_libraries(bench_bare_window PRIVATE PkgConfig::BARE_WINDOW)
# Its pages: the bare one, and the same drawn by React, built with the front end's packages as the front end is.
find_program(TALLOWEN_NODE node REQUIRED)
set(TALLOWEN_BARE_REACT ${CMAKE_SOURCE_DIR}/bench/bare_window/react)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/bare_window_react/index.html
  COMMAND ${TALLOWEN_NODE} ${CMAKE_SOURCE_DIR}/web/node_modules/vite/bin/vite.js build
    --config ${TALLOWEN_BARE_REACT}/vite.config.mjs --outDir ${CMAKE_BINARY_DIR}/bare_window_react
  DEPENDS ${TALLOWEN_BARE_REACT}/index.html ${TALLOWEN_BARE_REACT}/main.js ${TALLOWEN_BARE_REACT}/vite.config.mjs
    ${CMAKE_SOURCE_DIR}/bench/bare_window/page.html
  COMMENT "Building the bare window's React page")
add_custom_target(bench_bare_window_react DEPENDS ${CMAKE_BINARY_DIR}/bare_window_react/index.html)
target_compile_definitions(bench_window_start PRIVATE
  TALLOWEN_BARE_PAGE="${CMAKE_SOURCE_DIR}/bench/bare_window/page.html"
  TALLOWEN_BARE_REACT_PAGE="${CMAKE_BINARY_DIR}/bare_window_react/index.html")
add_dependencies(bench_window_start bench_bare_window bench_bare_window_react)
