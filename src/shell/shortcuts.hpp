// System-wide key combinations (keybinder, X11). A combination is written as modifier names and one key name
// joined by "+" ("Ctrl+Shift+L", "Alt+Space", "CmdOrCtrl+F5"); it is registered in the accelerator form
// keybinder reads ("<Ctrl><Shift>l"), which is also the form a press is reported in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::shell {

// The accelerator form of a combination: the modifiers in the order Ctrl, Shift, Alt, Super, then the key's
// X key name. Names are matched without regard to case; white space around each part is ignored.
tallowen::Result<std::string> parse_shortcut_combination(std::string_view combination);

// Whether keys typed into any program reach a grab: only on an X11 display outside a Wayland session (there an
// X11 grab sees only the keys typed into X11 windows). Fails with why not. Call after GTK is initialised.
tallowen::Status grabs_available();
// Starts the key grabber; call once after GTK is initialised. Presses arrive on the main thread.
void init_shortcuts(std::function<void(std::string accelerator)> on_press);
tallowen::Status bind_shortcut(std::string_view accelerator);
tallowen::Status unbind_shortcut(std::string_view accelerator);

}  // namespace tallowen::shell
