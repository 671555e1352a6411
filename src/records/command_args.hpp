// Reading the named arguments of a command call from the call's JSON object, with the command layer's
// argument-error texts. A failing argument fails the command before its body runs.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "records/json.hpp"

namespace tallowen::records {

// "invalid args `{argument}` for command `{command}`: {message}"
std::string invalid_args_error(std::string_view argument, std::string_view command, std::string_view message);
// "command {command} missing required key {argument}"
std::string missing_key_error(std::string_view command, std::string_view argument);

// The argument's value, or nothing when the call holds no such key (or no argument object at all).
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view argument);

// A required argument read with `reader` (a parsed value → Result<T>); absence and reading errors become the
// invalid-args text.
template <class Reader>
auto read_required_arg(const nlohmann::json& args, std::string_view command, std::string_view argument, Reader reader)
    -> decltype(reader(args)) {
  const nlohmann::json* value = find_arg(args, argument);
  if (value == nullptr)
    return tallowen::fail(invalid_args_error(argument, command, missing_key_error(command, argument)));
  auto record = reader(*value);
  if (!record) return tallowen::fail(invalid_args_error(argument, command, record.error()));
  return record;
}

// A required argument read as a value of type T by the strict JSON rules.
template <class T>
tallowen::Result<T> read_typed_arg(const nlohmann::json& args, std::string_view command, std::string_view argument) {
  return read_required_arg(args, command, argument,
                           [](const nlohmann::json& value) { return records::read_value<T>(value); });
}

// An optional argument: absent or null is none; any other value must read.
template <class Reader>
auto read_optional_arg(const nlohmann::json& args, std::string_view command, std::string_view argument, Reader reader)
    -> tallowen::Result<std::optional<typename decltype(reader(args))::value_type>> {
  using T = typename decltype(reader(args))::value_type;
  const nlohmann::json* value = find_arg(args, argument);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto record = reader(*value);
  if (!record) return tallowen::fail(invalid_args_error(argument, command, record.error()));
  return std::optional<T>(std::move(*record));
}

}  // namespace tallowen::records
