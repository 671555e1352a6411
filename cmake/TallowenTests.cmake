# Tests: every folder tests/<label>/<area>/ holding *_test.cpp files becomes one GoogleTest program
# named test_<label>_<area>, linking the library of the folder it tests (src/<area>/, or the program of that
# name under src/bin/), and runs through CTest under the label (unit, integration, gui, e2e, package); the
# README's "Running one test" shows how to pick one. A unit, integration or gui program is one CTest test named
# <label>.<area> and runs all its cases in one process, in order, so that a case that passes only alone
# (one that leans on process-wide state an earlier case left, or leaves some behind) fails the run; one process
# per program also spares the start-up of one per case (the integration programs take a fifth of the time they
# took case by case, the shell's GUI program a third). The end-to-end and package programs run each case alone
# (one CTest test per case, named <Suite>.<Case>) under its own time limit, so that one hung window or browser
# fails alone instead of stalling the run. The package label tests the built Debian package: `./x test` leaves
# it out, continuous integration runs it after `./x package`.
find_package(GTest REQUIRED)
include(GoogleTest)

file(GLOB TALLOWEN_TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS tests/support/*.cpp)
add_library(tallowen_test_support STATIC ${TALLOWEN_TEST_SUPPORT_SOURCES} tests/support/test_env.hpp)
target_include_directories(tallowen_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tallowen_test_support PUBLIC tallowen_platform tallowen_test_doubles PkgConfig::HTTPLIB GTest::gtest GTest::gmock
  PRIVATE PkgConfig::SODIUM)
# The checkout's and the build's paths reach the test programs through tests/support/test_env.hpp alone.
target_compile_definitions(tallowen_test_support PRIVATE
  TALLOWEN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TALLOWEN_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
  TALLOWEN_BINARY_DIR="${CMAKE_BINARY_DIR}")

# The leak suppressions' own test runs this program: leaks of ours inside a GLib main-loop callback.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0)
add_executable(lsan_main_loop_probe tests/gui/leaks/lsan_main_loop_probe.cpp)
target_compile_options(lsan_main_loop_probe PRIVATE ${TALLOWEN_WARNINGS})
target_link_libraries(lsan_main_loop_probe PRIVATE PkgConfig::GLIB)

# The termination tests run this program: its main thread ends while a second one goes on.
add_executable(main_thread_exit_probe tests/integration/blocking/main_thread_exit_probe.cpp)
target_compile_options(main_thread_exit_probe PRIVATE ${TALLOWEN_WARNINGS})
target_link_libraries(main_thread_exit_probe PRIVATE Threads::Threads)

# And this one: its main thread ends, and each other thread starts the next and ends at once, so that one thread
# always lives but none for long. Built without the sanitizers, whose work at each thread's start would slow the
# chain down and hide the race it makes with anyone reading its threads.
enable_language(C)
add_executable(thread_chain_probe tests/support/thread_chain_probe.c)
set_target_properties(thread_chain_probe PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Wpedantic;-Werror" LINK_OPTIONS "")
target_link_libraries(thread_chain_probe PRIVATE Threads::Threads)

# Test folders whose programs need more than the library of the same name.
set(TALLOWEN_TEST_LINKS_platform tallowen_platform tallowen_platform_exec_filter PkgConfig::SODIUM)
set(TALLOWEN_TEST_LINKS_cloud tallowen_cloud tallowen_account_service)
set(TALLOWEN_TEST_LINKS_session tallowen_app tallowen_account_service)
set(TALLOWEN_TEST_LINKS_app tallowen_app tallowen_account_service)
set(TALLOWEN_TEST_LINKS_window tallowen_app tallowen_account_service PkgConfig::DESKTOP_AUTOMATION)
set(TALLOWEN_TEST_LINKS_rooms tallowen_app tallowen_account_service)
set(TALLOWEN_TEST_LINKS_updater tallowen_updater tallowen_account_service tallowen_blocker)
set(TALLOWEN_TEST_LINKS_apps tallowen_apps tallowen_platform_pixbuf)
# The same for one label's folder only.
set(TALLOWEN_TEST_LINKS_e2e_apps tallowen_app tallowen_account_service)
set(TALLOWEN_TEST_LINKS_e2e_updater tallowen_updater tallowen_account_service tallowen_blocker)
# The service under hostile clients meets the application's own client and orders.
set(TALLOWEN_TEST_LINKS_integration_blocker tallowen_blocker tallowen_session)

# A test program's files compile in batches of eight, so that GoogleTest, the JSON library and our headers are
# parsed and instantiated once per batch instead of once per file: a cold build takes far less time. So helpers
# at file level need names of their own within their program. Each batch file includes its test files by their
# path under tests/ (found through the include path), never by an absolute one, so that the compiler cache serves
# a batch to any checkout (CMake's own unity build names the checkout's path). A batch file is rewritten only when
# its list changes.
function(tallowen_test_batches out target)
  set(files ${ARGN})
  list(SORT files)
  list(LENGTH files count)
  set(batches "")
  set(first 0)
  while(first LESS count)
    list(SUBLIST files ${first} 8 batch)
    set(text "")
    foreach(file IN LISTS batch)
      file(RELATIVE_PATH under_tests ${CMAKE_SOURCE_DIR}/tests ${file})
      string(APPEND text "#include \"${under_tests}\"\n")
    endforeach()
    math(EXPR number "${first} / 8")
    set(batch_file ${CMAKE_BINARY_DIR}/test_batches/${target}_${number}.cpp)
    file(CONFIGURE OUTPUT ${batch_file} CONTENT "${text}" @ONLY)
    list(APPEND batches ${batch_file})
    math(EXPR first "${first} + 8")
  endwhile()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

foreach(label unit integration gui e2e package)
  file(GLOB areas LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${label}/*)
  foreach(area_dir IN LISTS areas)
    if(NOT IS_DIRECTORY ${area_dir})
      continue()
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${area_dir}/*_test.cpp)
    if(NOT sources)
      continue()
    endif()
    get_filename_component(area ${area_dir} NAME)
    # The leak suppressions' test checks LeakSanitizer itself: it exists only in sanitized builds.
    if(area STREQUAL "leaks" AND NOT TALLOWEN_SANITIZE)
      continue()
    endif()
    set(target test_${label}_${area})
    tallowen_test_batches(batches ${target} ${sources})
    add_executable(${target} ${batches})
    target_compile_options(${target} PRIVATE ${TALLOWEN_WARNINGS})
    target_link_libraries(${target} PRIVATE tallowen_test_support GTest::gtest_main)
    if(DEFINED TALLOWEN_TEST_LINKS_${label}_${area})
      target_link_libraries(${target} PRIVATE ${TALLOWEN_TEST_LINKS_${label}_${area}})
    elseif(DEFINED TALLOWEN_TEST_LINKS_${area})
      target_link_libraries(${target} PRIVATE ${TALLOWEN_TEST_LINKS_${area}})
    elseif(TARGET tallowen_${area})
      target_link_libraries(${target} PRIVATE tallowen_${area})
    endif()
    add_dependencies(${target} tallowen-blocker-service tallowen tallowen-account-service tallowen-resolve
      lsan_main_loop_probe main_thread_exit_probe thread_chain_probe)
    # GUI and end-to-end programs load GTK, WebKit and D-Bus, whose own leaks are suppressed by the library
    # functions that make them (never ours). Naming a function needs whole allocation stacks: the libraries are
    # built without frame pointers, so the slow unwinder takes them. GLib's slice allocator hides GObjects from
    # LeakSanitizer; with plain allocations a GObject of ours that is never released is reported. (One variable
    # per property: test discovery flattens lists.)
    set(test_environment "")
    if(label STREQUAL "gui" OR label STREQUAL "e2e" OR label STREQUAL "package")
      set(test_environment
          ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan_suppressions.txt:print_suppressions=0:fast_unwind_on_malloc=0"
          ENVIRONMENT_MODIFICATION "G_SLICE=set:always-malloc")
    endif()
    if(label STREQUAL "unit" OR label STREQUAL "integration" OR label STREQUAL "gui")
      add_test(NAME ${label}.${area} COMMAND ${target})
      set_tests_properties(${label}.${area} PROPERTIES LABELS ${label} ${test_environment} TIMEOUT 600)
    else()
      # Each real-window test has its own account service, X display, driver port and folders, so they run in
      # parallel; they wait on the window (the study-room test of three windows on a shared timer as well).
      set(test_timeout 180)
      # The session programs' kill loop runs the application thirty times for up to 8 s each.
      if(area STREQUAL "window" OR (label STREQUAL "e2e" AND area STREQUAL "session"))
        set(test_timeout 600)
      endif()
      gtest_discover_tests(${target}
        PROPERTIES LABELS ${label} ${test_environment} TIMEOUT ${test_timeout}
        DISCOVERY_TIMEOUT 60
        DISCOVERY_MODE PRE_TEST)
    endif()
  endforeach()
endforeach()

# Fuzz targets: fuzz/<name>.cpp defines LLVMFuzzerTestOneInput. The plain test run replays every file
# under fuzz/seeds/<name>/ and fuzz/crashes/<name>/, and the inputs a target generates (fuzz/generated_seeds.hpp);
# a clang build with -DTALLOWEN_FUZZ=ON adds libFuzzer programs. They link the libraries the parsers live in and
# no higher (not the application's), so that the clang build compiles no more than they need.
# The clang build also has the target fuzz_all and lists the targets' names in fuzz_targets.txt (for ./x fuzz).
option(TALLOWEN_FUZZ "Build libFuzzer programs (clang only)" OFF)
set(TALLOWEN_BUILD_FUZZERS OFF)
if(TALLOWEN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TALLOWEN_BUILD_FUZZERS ON)
  add_custom_target(fuzz_all)
endif()
file(GLOB TALLOWEN_FUZZ_TARGETS CONFIGURE_DEPENDS fuzz/*.cpp)
list(FILTER TALLOWEN_FUZZ_TARGETS EXCLUDE REGEX "/replay_main\\.cpp$")
set(TALLOWEN_FUZZ_NAMES "")
foreach(fuzz_source IN LISTS TALLOWEN_FUZZ_TARGETS)
  get_filename_component(name ${fuzz_source} NAME_WE)
  string(APPEND TALLOWEN_FUZZ_NAMES "${name}\n")
  add_executable(fuzz_replay_${name} ${fuzz_source} fuzz/replay_main.cpp)
  target_compile_options(fuzz_replay_${name} PRIVATE ${TALLOWEN_WARNINGS})
  target_link_libraries(fuzz_replay_${name} PRIVATE tallowen_apps tallowen_blocker PkgConfig::SODIUM)
  add_test(NAME fuzz_replay.${name}
    COMMAND fuzz_replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/seeds/${name} ${CMAKE_SOURCE_DIR}/fuzz/crashes/${name})
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit TIMEOUT 180)
  if(TALLOWEN_BUILD_FUZZERS)
    add_executable(fuzz_${name} ${fuzz_source})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${name} PRIVATE tallowen_apps tallowen_blocker PkgConfig::SODIUM)
    add_dependencies(fuzz_all fuzz_${name})
  endif()
endforeach()
if(TALLOWEN_BUILD_FUZZERS)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${TALLOWEN_FUZZ_NAMES}")
endif()
