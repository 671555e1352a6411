#include "dns/policy_table.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "blocking/expand.hpp"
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

// An entry matches a rule when it sits under the rule's derived key (ASCII case aside) and holds exactly the
// rule's one name and its servers.
bool entry_matches(const NrptRuleEntry& entry, const NrptRule& rule) {
  return platform::registry_names_equal(entry.key_name, rule_key_name(rule_identity(rule))) &&
         entry.names.size() == 1 && entry.names.front() == rule.name && entry.servers == rule.servers;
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
  std::vector<std::string> rewritten_keys;  // keys written whole in this call
  std::vector<std::string> rolled_back_keys;
};

// Writes the groups under the policy key; a group that fails is deleted again whole.
GroupOutcome write_groups(platform::Registry& registry, const std::vector<std::vector<std::string>>& groups) {
  GroupOutcome outcome;
  for (const std::vector<std::string>& group : groups) {
    std::vector<std::string> touched;
    std::optional<std::string> failure;
    for (const std::string& identity : group) {
      const std::optional<NrptRule> rule = parse_rule_identity(identity);
      if (!rule) continue;
      touched.push_back(rule_key_name(identity));
      if (auto written = write_rule(registry, *rule); !written) {
        failure = written.error().text;
        break;
      }
    }
    if (!failure) {
      outcome.added += group.size();
      outcome.rewritten_keys.insert(outcome.rewritten_keys.end(), touched.begin(), touched.end());
      continue;
    }
    for (const std::string& key_name : touched) (void)registry.delete_tree(rule_key_path(key_name));
    platform::log_warn(LOG_TARGET, "nrpt: writing {} failed ({}); the group was rolled back and is retried next tick",
                       group_text(group), *failure);
    if (!outcome.first_failure) outcome.first_failure = *failure;
    outcome.rolled_back_keys.insert(outcome.rolled_back_keys.end(), touched.begin(), touched.end());
  }
  return outcome;
}

bool contains_key(const std::vector<std::string>& keys, std::string_view key_name) {
  return std::ranges::any_of(keys, [key_name](const std::string& key) { return platform::registry_names_equal(key, key_name); });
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
    const platform::RegistryResult<platform::RegistryValue> display = registry.query_value(key, "DisplayName");
    if (!display || platform::value_text(*display) != OWN_DISPLAY_NAME) continue;
    NrptRuleEntry entry{key_name, {}, {}};
    if (const auto name = registry.query_value(key, "Name")) entry.names = platform::value_strings(*name).value_or(std::vector<std::string>{});
    if (const auto servers = registry.query_value(key, "GenericDNSServers")) entry.servers = platform::value_text(*servers).value_or("");
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::vector<std::string>> group_rules_by_root(std::span<const std::string> identities) {
  const std::vector<NrptRule> rules = parse_all(identities);
  std::vector<bool> taken(rules.size(), false);
  std::vector<std::vector<std::string>> groups;
  for (std::size_t w = 0; w < rules.size(); ++w) {
    if (!is_wildcard(rules[w])) continue;
    const std::vector<std::string> root{std::string(without_leading_dots(rules[w].name))};
    std::vector<std::string> group;
    for (std::size_t e = 0; e < rules.size(); ++e) {
      if (taken[e] || is_wildcard(rules[e])) continue;
      if (!blocking::under_any_root(without_leading_dots(rules[e].name), root)) continue;
      taken[e] = true;
      group.push_back(rule_identity(rules[e]));
    }
    taken[w] = true;
    group.push_back(rule_identity(rules[w]));
    groups.push_back(std::move(group));
  }
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!taken[i]) rest.push_back(rule_identity(rules[i]));
  }
  if (!rest.empty()) groups.push_back(std::move(rest));
  return groups;
}

Result<ApplyCounts> apply_nrpt_rules(platform::Registry& registry, std::span<const std::string> wanted) {
  const std::vector<NrptRule> rules = parse_all(wanted);
  const Result<std::vector<NrptRuleEntry>> entries = read_nrpt_rules(registry);
  if (!entries) return fail(entries.error());

  std::vector<std::string> missing;
  for (const NrptRule& rule : rules) {
    const bool present = std::ranges::any_of(*entries, [&](const NrptRuleEntry& entry) { return entry_matches(entry, rule); });
    if (!present) missing.push_back(rule_identity(rule));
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
    const bool wanted_here = std::ranges::any_of(rules, [&](const NrptRule& rule) { return entry_matches(entry, rule); });
    if (wanted_here) continue;
    if (contains_key(written.rewritten_keys, entry.key_name) || contains_key(written.rolled_back_keys, entry.key_name)) continue;
    stale.push_back(&entry);
  }

  std::size_t delete_failures = 0;
  if (!stale.empty()) {
    if (auto opened = registry.open_key(POLICY_KEY); !opened) return fail(opened.error().text);
    for (const NrptRuleEntry* entry : stale) {
      if (auto deleted = registry.delete_tree(rule_key_path(entry->key_name)); deleted) {
        ++counts.removed;
      } else {
        ++delete_failures;
        platform::log_warn(LOG_TARGET, "nrpt: failed to delete rule {}: {}", entry->key_name, deleted.error().text);
      }
    }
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
  std::size_t deleted = 0;
  std::size_t failures = 0;
  for (const NrptRuleEntry& entry : *entries) {
    if (auto removed = registry.delete_tree(rule_key_path(entry.key_name)); removed) {
      ++deleted;
    } else {
      ++failures;
      platform::log_warn(LOG_TARGET, "nrpt: failed to delete rule {}: {}", entry.key_name, removed.error().text);
    }
  }
  if (failures > 0) return fail(fmt::format("{} NRPT rule(s) could not be deleted", failures));
  return deleted;
}

}  // namespace tallowen::dns
