#include "records/command_args.hpp"

#include <fmt/format.h>

namespace tallowen::records {

std::string invalid_args_error(std::string_view argument, std::string_view command, std::string_view message) {
  return fmt::format("invalid args `{}` for command `{}`: {}", argument, command, message);
}

std::string missing_key_error(std::string_view command, std::string_view argument) {
  return fmt::format("command {} missing required key {}", command, argument);
}

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view argument) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(argument);
  return found == args.end() ? nullptr : &*found;
}

}  // namespace tallowen::records
