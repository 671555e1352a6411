// UTF-8 validity as the system's text rules need it: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string>
#include <string_view>

namespace tallowen::platform {

bool is_valid_utf8(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Outside text (names, paths, server messages) made safe for one log line or one notification: control
// characters become \n, \r, \t or \u{NN} (C1 controls included) and bytes that are not UTF-8 become \x{NN}, so
// no outside text can split or forge a line; everything else is kept.
std::string escape_control_characters(std::string_view text);

}  // namespace tallowen::platform
