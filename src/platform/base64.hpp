// Standard Base64 (RFC 4648 section 4, with "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tallowen::platform {

std::string base64_encode(std::string_view bytes);
// Decodes standard Base64 strictly: the standard alphabet only, no white space, the "=" padding present and
// correct. The error names what is wrong.
Result<std::string> base64_decode(std::string_view text);

}  // namespace tallowen::platform
