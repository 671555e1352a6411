// Request lines of just under the blocker service's line limit made of the smallest values of one kind: what
// costs the most to read per byte sent. Shared by the service's tests and the flood benchmark.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bin/tallowen-blocker/pipe_server.hpp"

namespace tallowen::test {

// `value` `count` times, comma-separated.
inline std::string repeated_values(std::string_view value, int count) {
  std::string list(value);
  for (int i = 1; i < count; ++i) fmt::format_to(std::back_inserter(list), ",{}", value);
  return list;
}

// `head`, then `value` over and over (comma-separated), then `tail` and a line feed: a request line just under
// the service's limit.
inline std::string near_limit_line(std::string_view head, std::string_view value, std::string_view tail) {
  std::string line(head);
  while (line.size() + value.size() + 1 + tail.size() <= blocker::kMaxRequestLineBytes) {
    line += value;
    line += ',';
  }
  line.pop_back();
  line += tail;
  return line + "\n";
}

struct NearLimitRequest {
  std::string kind;
  std::string line;
};

// One line of each kind of value, in lists of a thousand (one list of them all is refused from its length
// alone): orders of empty program names, and numbers and empty objects under a key requests do not have
// (skipped, but read).
inline std::vector<NearLimitRequest> smallest_values_requests() {
  return {
      {"strings", near_limit_line(R"({"SetApps":{"entries":[)",
                                  fmt::format(R"({{"executables":[{}],"until_ms":1}})", repeated_values(R"("")", 1'000)),
                                  "]}}")},
      {"ids", near_limit_line(R"({"TakeEnforcementHits":{"session_ids":[1],"more":[)",
                              fmt::format("[{}]", repeated_values("1", 1'000)), "]}}")},
      {"objects", near_limit_line(R"({"SetApps":{"entries":[],"more":[)",
                                  fmt::format("[{}]", repeated_values("{}", 1'000)), "]}}")},
  };
}

}  // namespace tallowen::test
