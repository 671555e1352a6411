// What a damaged JSON document still holds: its objects and arrays down to a given depth are read member by
// member and element by element (strings passed over whole, so that a bracket inside one never ends a value),
// and each value below that depth is kept whole or left out whole. A document cut off keeps what came before
// the cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowen::account_service {

// One place where the text cannot be read.
struct Damage {
  std::size_t offset = 0;  // in bytes from the start
  std::size_t line = 1;    // 1-based, as an editor shows it
  std::size_t column = 1;  // 1-based, in bytes
  std::string what;
};

struct Salvaged {
  nlohmann::json value;          // null when not even the outermost value could be begun
  std::vector<Damage> damages;   // in the order of the text
};

// Reads `text`, taking objects and arrays apart down to `depth` levels (0: the value is read whole).
Salvaged salvage_json(std::string_view text, int depth);

// "byte N (line L, column C)".
std::string describe_place(const Damage& damage);

}  // namespace tallowen::account_service
