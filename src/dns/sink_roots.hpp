// The names the sink resolver sinks: the wildcard roots of the live sites (each root and every name under it)
// less the protected hosts under them. Looked up by label suffix, so a query costs the same for one root as
// for thousands.
#pragma once

#include <cstddef>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tallowen::dns {

// A set of names with lookups by string_view, without building a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

class RootSet {
 public:
  RootSet() = default;
  // Exemptions as the never-block list writes them: ".domain" for the domain and every name under it, any
  // other entry for exactly that host.
  RootSet(std::span<const std::string> roots, std::span<const std::string> exemptions);

  // The name equals a root or lies under one ("." boundary).
  bool under_root(std::string_view name) const;
  // The name matches an exemption entry.
  bool exempt(std::string_view name) const;

 private:
  NameSet roots_;
  NameSet exempt_hosts_;
  NameSet exempt_domains_;  // without their leading "."
};

// The coverage test of the sink: every name in sink-only mode, else a name under a root and not exempt.
bool sink_covers(bool every_name, const RootSet& roots, std::string_view name);

// The live roots shared by the enforcement tick (writer) and the sink loop (reader, once per query). A
// replacement swaps both lists at once, so a query sees either the old or the new ones, never a mix.
class LiveRootsCell {
 public:
  // The index is built before the write lock is taken, so the loop waits only for the swap.
  void replace(std::span<const std::string> roots, std::span<const std::string> exemptions);
  bool covers(bool every_name, std::string_view name) const;
  // The roots of the last replacement, as given.
  std::vector<std::string> roots() const;

 private:
  mutable std::shared_mutex mutex_;
  RootSet roots_;
  std::vector<std::string> root_list_;
};

}  // namespace tallowen::dns
