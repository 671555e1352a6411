// Icons of other programs rendered in a child process: the desktop program starts itself again with
// kRenderIconsArgument, so that the image loaders (librsvg for SVG icons) load in that short-lived child and never
// in the window's process. One child renders every icon of a call.
//
// The exchange: the parent writes the image paths to the child's standard input, each ended by a NUL byte; the
// child answers each, in order, on its standard output with "ok N\n" and N bytes of PNG, or "error N\n" and N
// bytes of the failure's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/icon_image.hpp"
#include "platform/result.hpp"

namespace tallowen::platform {

inline constexpr std::string_view kRenderIconsArgument = "--render-icons";
// The address space the helper allows itself (its libraries, image loaders and one decoded image).
inline constexpr uint64_t kIconHelperAddressSpace = uint64_t{1} << 30;

// The child's side, given the size argument: serves one exchange with the renderer, within
// kIconHelperAddressSpace. Answers the exit code: 0, or 2 for a size that is not a whole number from 1 to 1024.
int serve_icon_rendering(IconRenderer renderer, std::string_view size_argument);

// The parent's side with a given program (started as `program --render-icons SIZE`). A child that cannot be
// started, ends early or answers out of form fails the images it did not answer.
std::vector<Result<std::string>> render_icons_with_program(const std::filesystem::path& program,
                                                           const std::vector<std::filesystem::path>& images,
                                                           int size);

// An IconRenderer: the same with this very program.
std::vector<Result<std::string>> render_icons_in_child(const std::vector<std::filesystem::path>& images, int size);

}  // namespace tallowen::platform
