// The desktop application: the GTK shell, the application handle with the command line, then `run`, which
// builds everything, runs the event loop on this (main) thread and answers the exit code. `--automation` (a
// development aid for the end-to-end tests) lets a WebDriver client drive the window; it changes nothing else.
// Started with `--render-icons SIZE`, the program is instead the helper that renders other programs' icons for
// the installed-applications list (platform/icon_helper.hpp), so that their image loaders stay out of the
// window's process.
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/app.hpp"
#include "app/startup.hpp"
#include "platform/icon_helper.hpp"
#include "platform/icon_image.hpp"
#include "platform/linux/pixbuf/pixbuf_icon_renderer.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 2 && arguments[0] == tallowen::platform::kRenderIconsArgument)
    return tallowen::platform::serve_icon_rendering(tallowen::platform::render_icons_with_pixbuf, arguments[1]);
  tallowen::platform::install_icon_renderer(tallowen::platform::render_icons_in_child);
  tallowen::shell::GtkShell shell({.automation = std::ranges::find(arguments, "--automation") != arguments.end()});
  tallowen::runtime::App app(shell, std::move(arguments));
  tallowen::app::end_process(tallowen::app::run(app));
}
