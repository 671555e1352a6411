// System error texts in the form "message (os error N)".
#pragma once

#include <string>

namespace tallowen::platform {

// The text for an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The text for the current errno.
std::string last_os_error();

}  // namespace tallowen::platform
