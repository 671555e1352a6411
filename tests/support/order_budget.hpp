// Orders that fill one user's byte budget of the blocker service exactly as the service counts it: soft orders of
// 250-byte program names. Shared by the flood tests and the flood benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "records/pipe.hpp"

namespace tallowen::test {

// The orders a client of `uid` sends to fill its budget (without a sender, as a client sends them), their names
// made from `stem`; `extra` names more, spread over the orders, go over the budget.
inline std::vector<records::AppEnforceEntry> budget_orders(uint32_t uid, char stem, uint64_t until,
                                                           std::size_t extra = 0) {
  std::vector<records::AppEnforceEntry> orders;
  std::size_t bytes = 0;
  for (uint64_t id = 1; id <= blocker::kMaxOrdersPerUid; ++id) {
    // Stamped with the sender while it is measured, as the service counts it.
    records::AppEnforceEntry order{{}, {}, 0, until, 1'000 + id, false, uid};
    while (order.executables.size() < 400 &&
           bytes + blocker::order_text_bytes(order) + 253 <= blocker::kMaxOrderBytesPerUid) {
      order.executables.push_back(fmt::format("{}{:0>249}", stem, order.executables.size() * 100 + id));
    }
    if (order.executables.empty()) break;
    bytes += blocker::order_text_bytes(order);
    orders.push_back(std::move(order));
  }
  for (std::size_t i = 0; i < extra; ++i) {
    orders[i % orders.size()].executables.push_back(fmt::format("{}{:0>249}", stem, i + 90'000));
  }
  for (records::AppEnforceEntry& order : orders) order.uid.reset();
  return orders;
}

}  // namespace tallowen::test
