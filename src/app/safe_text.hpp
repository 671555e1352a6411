// Text from outside (names, paths, server messages) made safe for one log line or one notification.
#pragma once

#include <string>
#include <string_view>

namespace app_lib::app {

// Control characters become \n, \r, \t or \u{NN} (C1 controls included) and bytes that are not UTF-8 become
// \x{NN}, so no outside text can split or forge a line; everything else is kept.
std::string escape_control_characters(std::string_view text);

}  // namespace app_lib::app
