#include "platform/process_starts.hpp"

#include <algorithm>
#include <map>

namespace tallowen::platform {

WakeShares share_wake_names(std::span<const WakeName> names, std::size_t room) {
  // Each user's names, sorted and without duplicates.
  std::map<std::optional<uint32_t>, std::vector<std::string>> by_user;
  for (const WakeName& name : names) by_user[name.user].push_back(name.name);
  std::vector<std::pair<std::optional<uint32_t>, std::vector<std::string>>> users;
  for (auto& [user, own] : by_user) {
    std::ranges::sort(own);
    own.erase(std::ranges::unique(own).begin(), own.end());
    users.emplace_back(user, std::move(own));
  }
  // The users with the fewest names first: each takes what it needs up to an equal share of what is left.
  std::ranges::stable_sort(users, {}, [](const auto& user) { return user.second.size(); });
  std::vector<std::size_t> kept(users.size());
  std::size_t left = room;
  for (std::size_t i = 0; i < users.size(); ++i) {
    kept[i] = std::min(users[i].second.size(), left / (users.size() - i));
    left -= kept[i];
  }
  WakeShares shares;
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto& [user, own] = users[i];
    for (std::size_t n = 0; n < own.size(); ++n) {
      (n < kept[i] ? shares.held : shares.left_out).push_back({own[n], user});
    }
  }
  std::ranges::sort(shares.held);
  std::ranges::sort(shares.left_out);
  return shares;
}

}  // namespace tallowen::platform
