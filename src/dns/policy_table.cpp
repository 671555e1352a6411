#include "dns/policy_table.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/ascii.hpp"
#include "platform/log.hpp"
#include "platform/registry_key_file.hpp"
#include "platform/registry_values.hpp"

namespace tallowen::dns {

namespace platform = tallowen::platform;
using tallowen::fail;
using tallowen::Result;

namespace {

std::string rule_key_path(std::string_view key_name) { return fmt::format("{}\\{}", POLICY_KEY, key_name); }

std::string_view without_leading_dots(std::string_view name) {
  while (name.starts_with('.')) name.remove_prefix(1);
  return name;
}

// An entry holds a rule when it sits under the rule's derived key (ASCII case aside) and holds exactly the
// rule's one name and its servers: the entries by key name, lower-cased, and the lookup.
using EntriesByKey = std::unordered_map<std::string, const NrptRuleEntry*>;

EntriesByKey entries_by_key(const std::vector<NrptRuleEntry>& entries) {
  EntriesByKey by_key;
  for (const NrptRuleEntry& entry : entries) by_key.emplace(platform::ascii_lower(entry.key_name), &entry);
  return by_key;
}

const NrptRuleEntry* entry_holding(const EntriesByKey& by_key, const NrptRule& rule) {
  const auto found = by_key.find(platform::ascii_lower(rule_key_name(rule_identity(rule))));
  if (found == by_key.end()) return nullptr;
  const NrptRuleEntry& entry = *found->second;
  const bool holds = entry.names.size() == 1 && entry.names.front() == rule.name && entry.servers == rule.servers;
  return holds ? &entry : nullptr;
}

std::vector<NrptRule> parse_all(std::span<const std::string> identities) {
  std::vector<NrptRule> rules;
  for (const std::string& identity : identities) {
    if (std::optional<NrptRule> rule = parse_rule_identity(identity)) rules.push_back(std::move(*rule));
  }
  return rules;
}

// ["a", "b"]
std::string group_text(const std::vector<std::string>& group) {
  std::string text = "[";
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("\"{}\"", group[i]);
  }
  return text + "]";
}

struct GroupOutcome {
  std::size_t added = 0;
  std::optional<std::string> first_failure;
  std::set<std::string> rewritten_keys;  // keys written whole in this call, lower-cased
  std::set<std::string> rolled_back_keys;
};

std::vector<platform::RegistryKeyValues> group_keys(const std::vector<std::string>& group) {
  std::vector<platform::RegistryKeyValues> keys;
  for (const std::string& identity : group) {
    if (const std::optional<NrptRule> rule = parse_rule_identity(identity)) keys.push_back(rule_key_values(*rule));
  }
  return keys;
}

void note_keys(std::set<std::string>& names, const std::vector<std::string>& group) {
  for (const std::string& identity : group) names.insert(platform::ascii_lower(rule_key_name(identity)));
}

// Writes the groups under the policy key in one batch with one flush. When the batch is refused they are written
// group by group, so that every group that can be written is, and a group that fails is deleted again whole.
GroupOutcome write_groups(platform::Registry& registry, const std::vector<std::vector<std::string>>& groups) {
  GroupOutcome outcome;
  std::vector<platform::RegistryKeyValues> all;
  for (const std::vector<std::string>& group : groups) {
    std::ranges::move(group_keys(group), std::back_inserter(all));
  }
  if (registry.write_keys(all)) {
    for (const std::vector<std::string>& group : groups) {
      outcome.added += group.size();
      note_keys(outcome.rewritten_keys, group);
    }
    return outcome;
  }
  for (const std::vector<std::string>& group : groups) {
    const std::vector<platform::RegistryKeyValues> keys = group_keys(group);
    const platform::RegistryResult<void> written = registry.write_keys(keys);
    if (written) {
      outcome.added += group.size();
      note_keys(outcome.rewritten_keys, group);
      continue;
    }
    for (const platform::RegistryKeyValues& key : keys) (void)registry.delete_tree(key.key);
    platform::log_warn(LOG_TARGET, "nrpt: writing {} failed ({}); the group was rolled back and is retried next tick",
                       group_text(group), written.error().text);
    if (!outcome.first_failure) outcome.first_failure = written.error().text;
    note_keys(outcome.rolled_back_keys, group);
  }
  return outcome;
}

struct DeleteOutcome {
  std::size_t deleted = 0;
  std::size_t failures = 0;
};

// Deletes the rule keys in one batch with one flush. When the batch is refused they are deleted one by one, so
// that every key that can go does.
DeleteOutcome delete_rule_keys(platform::Registry& registry, const std::vector<std::string>& key_names) {
  std::vector<std::string> keys;
  for (const std::string& name : key_names) keys.push_back(rule_key_path(name));
  if (registry.delete_trees(keys)) return DeleteOutcome{keys.size(), 0};
  DeleteOutcome outcome;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto deleted = registry.delete_tree(keys[i]); deleted) {
      ++outcome.deleted;
    } else {
      ++outcome.failures;
      platform::log_warn(LOG_TARGET, "nrpt: failed to delete rule {}: {}", key_names[i], deleted.error().text);
    }
  }
  return outcome;
}

}  // namespace

Result<std::vector<NrptRuleEntry>> read_nrpt_rules(const platform::Registry& registry) {
  if (auto opened = registry.open_key(POLICY_KEY); !opened) {
    if (platform::is_missing(opened.error())) return std::vector<NrptRuleEntry>{};
    return fail(opened.error().text);
  }
  const platform::RegistryResult<std::vector<std::string>> names = registry.subkeys(POLICY_KEY);
  if (!names) {
    if (platform::is_missing(names.error())) return std::vector<NrptRuleEntry>{};
    return fail(names.error().text);
  }
  std::vector<NrptRuleEntry> entries;
  for (const std::string& key_name : *names) {
    const std::string key = rule_key_path(key_name);
    const platform::RegistryResult<std::vector<platform::NamedRegistryValue>> values = registry.values(key);
    if (!values) continue;
    const auto value = [&](std::string_view name) -> const platform::RegistryValue* {
      const auto found = std::ranges::find_if(
          *values, [name](const platform::NamedRegistryValue& v) { return platform::registry_names_equal(v.name, name); });
      return found == values->end() ? nullptr : &found->value;
    };
    const platform::RegistryValue* display = value("DisplayName");
    if (display == nullptr || platform::value_text(*display) != OWN_DISPLAY_NAME) continue;
    NrptRuleEntry entry{key_name, {}, {}};
    if (const platform::RegistryValue* name = value("Name")) {
      entry.names = platform::value_strings(*name).value_or(std::vector<std::string>{});
    }
    if (const platform::RegistryValue* servers = value("GenericDNSServers")) {
      entry.servers = platform::value_text(*servers).value_or("");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::vector<std::string>> group_rules_by_root(std::span<const std::string> identities) {
  const std::vector<NrptRule> rules = parse_all(identities);
  // Each root's first wildcard rule, and each exemption's owner: the first wildcard rule whose root is the
  // exemption's name or one of its parents.
  std::unordered_map<std::string_view, std::size_t> first_by_root;
  for (std::size_t w = 0; w < rules.size(); ++w) {
    if (is_wildcard(rules[w])) first_by_root.emplace(without_leading_dots(rules[w].name), w);
  }
  std::vector<std::vector<std::size_t>> members(rules.size());
  std::vector<std::size_t> rest;
  for (std::size_t e = 0; e < rules.size(); ++e) {
    if (is_wildcard(rules[e])) continue;
    const std::string_view name = without_leading_dots(rules[e].name);
    std::optional<std::size_t> owner;
    for (std::size_t from = 0; from != std::string_view::npos;) {
      if (const auto found = first_by_root.find(name.substr(from)); found != first_by_root.end()) {
        owner = std::min(owner.value_or(found->second), found->second);
      }
      const std::size_t dot = name.find('.', from);
      from = dot == std::string_view::npos ? dot : dot + 1;
    }
    if (owner) {
      members[*owner].push_back(e);
    } else {
      rest.push_back(e);
    }
  }
  std::vector<std::vector<std::string>> groups;
  for (std::size_t w = 0; w < rules.size(); ++w) {
    if (!is_wildcard(rules[w])) continue;
    std::vector<std::string> group;
    for (const std::size_t e : members[w]) group.push_back(rule_identity(rules[e]));
    group.push_back(rule_identity(rules[w]));
    groups.push_back(std::move(group));
  }
  if (!rest.empty()) {
    std::vector<std::string> group;
    for (const std::size_t e : rest) group.push_back(rule_identity(rules[e]));
    groups.push_back(std::move(group));
  }
  return groups;
}

Result<ApplyCounts> apply_nrpt_rules(platform::Registry& registry, std::span<const std::string> wanted) {
  const std::vector<NrptRule> rules = parse_all(wanted);
  const Result<std::vector<NrptRuleEntry>> entries = read_nrpt_rules(registry);
  if (!entries) return fail(entries.error());

  const EntriesByKey by_key = entries_by_key(*entries);
  std::vector<std::string> missing;
  std::set<const NrptRuleEntry*> holding;  // entries that hold a wanted rule
  for (const NrptRule& rule : rules) {
    if (const NrptRuleEntry* entry = entry_holding(by_key, rule)) {
      holding.insert(entry);
    } else {
      missing.push_back(rule_identity(rule));
    }
  }

  ApplyCounts counts;
  GroupOutcome written;
  if (!missing.empty()) {
    if (auto created = registry.create_key(POLICY_KEY); !created) return fail(created.error().text);
    written = write_groups(registry, group_rules_by_root(missing));
    counts.added = written.added;
  }

  // A stale entry whose key this call rewrote whole or rolled back is not deleted: the rewritten key now holds
  // the wanted rule, and the rolled-back one is gone already.
  std::vector<const NrptRuleEntry*> stale;
  for (const NrptRuleEntry& entry : *entries) {
    if (holding.contains(&entry)) continue;
    const std::string key = platform::ascii_lower(entry.key_name);
    if (written.rewritten_keys.contains(key) || written.rolled_back_keys.contains(key)) continue;
    stale.push_back(&entry);
  }

  std::size_t delete_failures = 0;
  if (!stale.empty()) {
    if (auto opened = registry.open_key(POLICY_KEY); !opened) return fail(opened.error().text);
    std::vector<std::string> names;
    for (const NrptRuleEntry* entry : stale) names.push_back(entry->key_name);
    const DeleteOutcome deleted = delete_rule_keys(registry, names);
    counts.removed = deleted.deleted;
    delete_failures = deleted.failures;
  }

  if (delete_failures > 0) {
    return fail(fmt::format("{} stale NRPT rule(s) could not be deleted ({} added, {} removed)", delete_failures,
                            counts.added, counts.removed));
  }
  if (written.first_failure) {
    return fail(fmt::format("an NRPT rule group could not be written: {} ({} added, {} removed)",
                            *written.first_failure, counts.added, counts.removed));
  }
  return counts;
}

Result<std::vector<std::string>> nrpt_rules_intact(const platform::Registry& registry) {
  const Result<std::vector<NrptRuleEntry>> entries = read_nrpt_rules(registry);
  if (!entries) return fail(entries.error());
  std::set<std::string> identities;
  for (const NrptRuleEntry& entry : *entries) {
    if (entry.names.size() == 1 && !entry.servers.empty()) {
      identities.insert(rule_identity(NrptRule{entry.names.front(), entry.servers}));
    } else {
      identities.insert(fmt::format("?{}", entry.key_name));
    }
  }
  return std::vector<std::string>(identities.begin(), identities.end());
}

std::vector<std::string> applied_wildcard_roots(std::span<const std::string> identities) {
  std::vector<std::string> roots;
  for (const std::string& identity : identities) {
    const std::optional<NrptRule> rule = parse_rule_identity(identity);
    if (rule && is_wildcard(*rule)) roots.emplace_back(without_leading_dots(rule->name));
  }
  return roots;
}

Result<std::size_t> remove_own_nrpt_rules(platform::Registry& registry) {
  const Result<std::vector<NrptRuleEntry>> entries = read_nrpt_rules(registry);
  if (!entries) return fail(entries.error());
  if (entries->empty()) return std::size_t{0};
  if (auto opened = registry.open_key(POLICY_KEY); !opened) return fail(opened.error().text);
  std::vector<std::string> names;
  for (const NrptRuleEntry& entry : *entries) names.push_back(entry.key_name);
  const DeleteOutcome deleted = delete_rule_keys(registry, names);
  if (deleted.failures > 0) return fail(fmt::format("{} NRPT rule(s) could not be deleted", deleted.failures));
  return deleted.deleted;
}

}  // namespace tallowen::dns
