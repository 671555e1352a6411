#include "dns/sink_roots.hpp"

#include <mutex>
#include <utility>

namespace tallowen::dns {

namespace {

// Calls `found` with the name and each suffix after a "." until it returns true.
template <class Found>
bool any_label_suffix(std::string_view name, Found found) {
  while (true) {
    if (found(name)) return true;
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace

RootSet::RootSet(std::span<const std::string> roots, std::span<const std::string> exemptions)
    : roots_(roots.begin(), roots.end()) {
  for (const std::string& entry : exemptions) {
    if (entry.starts_with('.')) {
      exempt_domains_.emplace(entry.substr(1));
    } else {
      exempt_hosts_.insert(entry);
    }
  }
}

bool RootSet::under_root(std::string_view name) const {
  if (roots_.empty()) return false;
  return any_label_suffix(name, [this](std::string_view suffix) { return roots_.contains(suffix); });
}

bool RootSet::exempt(std::string_view name) const {
  if (exempt_hosts_.contains(name)) return true;
  if (exempt_domains_.empty()) return false;
  return any_label_suffix(name, [this](std::string_view suffix) { return exempt_domains_.contains(suffix); });
}

bool sink_covers(bool every_name, const RootSet& roots, std::string_view name) {
  return every_name || (roots.under_root(name) && !roots.exempt(name));
}

void LiveRootsCell::replace(std::span<const std::string> roots, std::span<const std::string> exemptions) {
  RootSet next(roots, exemptions);
  std::vector<std::string> next_list(roots.begin(), roots.end());
  {
    std::unique_lock lock(mutex_);
    std::swap(roots_, next);
    std::swap(root_list_, next_list);
  }
  // The old set is freed here, after the lock.
}

bool LiveRootsCell::covers(bool every_name, std::string_view name) const {
  if (every_name) return true;
  std::shared_lock lock(mutex_);
  return sink_covers(false, roots_, name);
}

std::vector<std::string> LiveRootsCell::roots() const {
  std::shared_lock lock(mutex_);
  return root_list_;
}

}  // namespace tallowen::dns
