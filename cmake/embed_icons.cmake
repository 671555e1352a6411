# Build step: writes the C++ table of the application's icon PNGs that tallowen::shell::app_icon_pngs() returns.
# Usage: cmake -DOUTPUT=<.cpp> -DICONS=<tallowen-N.png;...> -P embed_icons.cmake (N is the image's width).
list(SORT ICONS COMPARE NATURAL)
set(arrays "")
set(rows "")
foreach(icon IN LISTS ICONS)
  get_filename_component(name ${icon} NAME_WE)
  string(REGEX REPLACE "^tallowen-([0-9]+)$" "\\1" size ${name})
  file(READ ${icon} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char kIcon${size}[] = {\n    ${bytes}};\n")
  string(APPEND rows "      {${size}, kIcon${size}},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp "// Generated from resources/icons by cmake/embed_icons.cmake.
#include \"shell/app_icon.hpp\"

namespace tallowen::shell {

namespace {

${arrays}
}  // namespace

std::span<const AppIconPng> app_icon_pngs() {
  static constexpr AppIconPng kTable[] = {
${rows}  };
  return kTable;
}

}  // namespace tallowen::shell
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
