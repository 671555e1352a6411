// Result<T>: the return type of every fallible call. Errors are text: a context phrase, a colon, the cause.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tallowen {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace tallowen
