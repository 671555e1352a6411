// UTF-8 validity as the system's text rules need it: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace tallowen::platform {

bool is_valid_utf8(std::string_view bytes);

}  // namespace tallowen::platform
