// Fuzz target for the readers of damaged lists: the service's state file (read_state_file_text) and the
// application's session.json (read_session_file_text). The input describes a list of orders or sessions as the
// programs write them and one damaged byte (changed, removed or added). Whatever it is:
// - every entry whose bytes are intact is read back, in file order;
// - for a changed or missing byte, the entries read and those said lost make the whole list.
// The state file is also cut short where the input's last bytes say: it is said to end early, and exactly the
// orders wholly before the cut are read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bin/tallowen-blocker/enforcement_store.hpp"
#include "records/json.hpp"
#include "session/session.hpp"
#include "session/session_file.hpp"

namespace {

namespace blocker = tallowen::blocker;
namespace records = tallowen::records;

class Bytes {
 public:
  Bytes(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A name from the input: plain, or with the characters that matter to a JSON reader.
std::string name(Bytes& bytes, const char* stem) {
  static constexpr const char* kOdd[] = {"\"", "{", "}", "[", "]", ",", ":", "\\", "\xC3\xA4", " "};
  std::string text = stem;
  const uint8_t shape = bytes.next();
  text += std::to_string(shape % 16);
  if (shape >= 128) text += kOdd[bytes.next() % std::size(kOdd)];
  return text;
}

records::AppEnforceEntry order(Bytes& bytes, uint64_t n) {
  const uint8_t flags = bytes.next();
  records::AppEnforceEntry entry{{name(bytes, "p")}, {}, bytes.next() * 1000ull, 1'768'900'000'000 + n, n,
                                 (flags & 1) != 0};
  if ((flags & 2) != 0) entry.sites.push_back(name(bytes, "s"));
  if ((flags & 4) != 0) entry.uid = 1000 + bytes.next();
  if ((flags & 8) != 0) entry.until_ms = records::kNoEndMs;
  return entry;
}

tallowen::session::ActiveSession session(Bytes& bytes, uint64_t n) {
  const uint8_t flags = bytes.next();
  tallowen::session::ActiveSession made;
  made.name = name(bytes, "Session ");
  made.total_seconds = 1500;
  made.executables = {name(bytes, "p")};
  if ((flags & 1) != 0) made.sites.push_back(name(bytes, "s"));
  made.hard_lock = (flags & 2) != 0;
  made.started_at_ms = 1'768'800'000'000 + n;
  made.ends_at_ms = made.started_at_ms + 1'500'000;
  made.phase = (flags & 4) != 0 ? tallowen::session::SessionPhase::completed : tallowen::session::SessionPhase::running;
  if ((flags & 8) != 0) {
    made.pending_event = records::FocusEventInput{made.name, made.started_at_ms, made.ends_at_ms, 1500, true, false,
                                                  bytes.next(), std::nullopt, std::nullopt};
  }
  if ((flags & 16) != 0) made.event_identity = records::EventIdentity{"user", "device", name(bytes, "win-")};
  if ((flags & 32) != 0) made.origin_event_id = name(bytes, "block");
  return made;
}

struct Damaged {
  std::string text;
  std::vector<bool> intact;  // per entry
  bool exact = true;         // a changed or missing byte: every entry is read or said lost
};

// Where each entry's bytes lie, then one byte damaged.
Damaged damage(Bytes& bytes, const std::string& text, const std::vector<std::string>& entries) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t from = 0;
  for (const std::string& entry : entries) {
    const std::size_t begin = text.find(entry, from);
    check(begin != std::string::npos, "an entry's text is not in the list's");
    spans.emplace_back(begin, begin + entry.size());
    from = begin + entry.size();
  }
  const uint8_t kind = bytes.next() % 3;
  const std::size_t at = (bytes.next() * 256u + bytes.next()) % text.size();
  const char byte = static_cast<char>(bytes.next());
  Damaged damaged{text, {}, kind != 2};
  if (kind == 0) damaged.text[at] = byte == text[at] ? static_cast<char>(byte ^ 1) : byte;
  if (kind == 1) damaged.text.erase(at, 1);
  if (kind == 2) damaged.text.insert(at, 1, byte);
  for (const auto& [begin, end] : spans)
    damaged.intact.push_back(kind == 2 ? at <= begin || at >= end : at < begin || at >= end);
  return damaged;
}

// Each intact entry is among those read, in order.
void check_kept(const std::vector<std::string>& entries, const Damaged& damaged, const std::vector<std::string>& read) {
  auto next = read.begin();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!damaged.intact[i]) continue;
    const auto found = std::find(next, read.end(), entries[i]);
    check(found != read.end(), "an intact entry was lost");
    next = found + 1;
  }
}

void orders(Bytes& bytes, std::size_t count) {
  std::vector<records::AppEnforceEntry> list;
  std::vector<std::string> entries;
  for (std::size_t n = 0; n < count; ++n) {
    list.push_back(order(bytes, n));
    entries.push_back(records::write_text(list.back()));
  }
  const std::string text = records::write_text(blocker::EnforceFile{blocker::EnforceFile::kEnforceFileVersion, list});
  const Damaged damaged = damage(bytes, text, entries);
  const blocker::StateFileContent content = blocker::read_state_file_text(damaged.text);
  std::vector<std::string> read;
  for (const records::AppEnforceEntry& entry : content.entries) read.push_back(records::write_text(entry));
  check_kept(entries, damaged, read);
  if (damaged.exact) check(read.size() + content.lost.size() == count, "orders read and lost are not the list");

  const std::size_t cut = (bytes.next() * 256u + bytes.next()) % text.size();
  const blocker::StateFileContent cut_content = blocker::read_state_file_text(std::string_view(text).substr(0, cut));
  check(cut_content.damage && cut_content.ends_early, "a file cut short is not said to end early");
  std::vector<std::string> before_cut;
  for (std::size_t from = 0; const std::string& entry : entries) {
    from = text.find(entry, from) + entry.size();
    if (from <= cut) before_cut.push_back(entry);
  }
  std::vector<std::string> cut_read;
  for (const records::AppEnforceEntry& entry : cut_content.entries) cut_read.push_back(records::write_text(entry));
  check(cut_read == before_cut, "the orders read of a file cut short are not those wholly before the cut");
}

void sessions(Bytes& bytes, std::size_t count) {
  std::vector<tallowen::session::ActiveSession> list;
  std::vector<std::string> entries;
  for (std::size_t n = 0; n < count; ++n) {
    list.push_back(session(bytes, n));
    entries.push_back(records::write_text(list.back()));
  }
  const Damaged damaged = damage(bytes, records::serialize_session_list(list), entries);
  const tallowen::session::SessionFileContent content = tallowen::session::read_session_file_text(damaged.text);
  std::vector<std::string> read;
  for (const tallowen::session::ActiveSession& entry : content.sessions) read.push_back(records::write_text(entry));
  check_kept(entries, damaged, read);
  const auto lost = static_cast<std::size_t>(std::count_if(
      content.left_out.begin(), content.left_out.end(), [](const std::string& line) { return line.starts_with("session "); }));
  if (damaged.exact) check(read.size() + lost == count, "sessions read and said lost are not the list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(data, size);
  const uint8_t form = bytes.next();
  const std::size_t count = 1 + form / 2 % 12;
  if (form % 2 == 0) orders(bytes, count);
  else sessions(bytes, count);
  return 0;
}
