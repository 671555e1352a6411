# Precompiled headers (g++ only): the heaviest headers, parsed once per build instead of once per source file.
# Every library of src/ shares one (JSON, fmt, the standard library's most used headers), made by tallowen_platform;
# the desktop shell has its own with GTK and WebKitGTK added, and the test programs share one with GoogleTest added
# (cmake/TallowenTests.cmake). Programs of one source file make none: that would cost more than it saves.
option(TALLOWEN_PCH "Precompile the heaviest headers" ON)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TALLOWEN_PCH OFF)
endif()
set(TALLOWEN_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <algorithm> <chrono> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <string> <string_view> <thread> <vector>)
if(TALLOWEN_PCH)
  # A precompiled header serves only sources compiled with the same macros: -pthread (which defines _REENTRANT) for
  # every source, not just for those whose libraries ask for it (GLib's, libsecret's). -fpch-preprocess lets ccache
  # read what the header stands for when it preprocesses.
  add_compile_options(-pthread -fpch-preprocess)
endif()
if(TALLOWEN_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  # ccache caches what uses a precompiled header only when told that its defines and time stamps may be ignored.
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# The desktop shell's own additions.
set(TALLOWEN_PCH_EXTRA_tallowen_shell <gtk/gtk.h> <webkit2/webkit2.h>)

# The library's precompiled header: its own when it adds headers, else the one tallowen_platform made.
function(tallowen_pch name)
  if(NOT TALLOWEN_PCH)
    return()
  endif()
  if(DEFINED TALLOWEN_PCH_EXTRA_${name})
    target_precompile_headers(${name} PRIVATE ${TALLOWEN_PCH_HEADERS} ${TALLOWEN_PCH_EXTRA_${name}})
  elseif(name STREQUAL "tallowen_platform")
    target_precompile_headers(${name} PRIVATE ${TALLOWEN_PCH_HEADERS})
  else()
    target_precompile_headers(${name} REUSE_FROM tallowen_platform)
  endif()
endfunction()
