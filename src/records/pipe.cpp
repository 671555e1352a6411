#include "records/pipe.hpp"

#include <array>
#include <optional>

#include "platform/utf8.hpp"

namespace tallowen::records {

namespace {

using records::Document;
using records::Node;
using records::NodeKind;
using tallowen::fail;
using tallowen::Result;

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, used for fuzzing).
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

template <class R>
void write_tagged(records::Writer& writer, std::string_view name, const R& content) {
  writer.begin_object();
  writer.key(name);
  records::Codec<R>::write(content, writer);
  writer.end_object();
}

// An externally tagged value split into its variant name and its content (none for the bare-name form).
struct Tagged {
  std::string name;
  const Node* content = nullptr;
  std::size_t name_end = 0;
};

Result<Tagged> split_tagged(const Node& root, const Document& doc) {
  if (root.kind == NodeKind::string) return Tagged{root.text, nullptr, root.end};
  if (root.kind == NodeKind::object) {
    if (root.members.size() != 1) {
      return fail(doc.error_at(root.end, records::invalid_length(root.members.size(), "map with a single key")));
    }
    const records::Member& member = root.members.front();
    return Tagged{member.key, &member.value, member.value.begin};
  }
  return fail(doc.error_at(root.end, records::invalid_type(root, "string or map")));
}

std::string unknown_name(const Tagged& tagged, const Document& doc, const std::vector<std::string_view>& names) {
  return doc.error_at(tagged.name_end, records::unknown_variant(tagged.name, names));
}

tallowen::Status read_unit(const Tagged& tagged, const Document& doc) {
  if (tagged.content == nullptr || tagged.content->kind == NodeKind::null) return {};
  return fail(doc.error_at(tagged.content->end, records::invalid_type(*tagged.content, "unit variant")));
}

template <class R>
Result<R> read_fields(const Tagged& tagged, const Document& doc) {
  if (tagged.content == nullptr) {
    return fail(doc.error_at(tagged.name_end, "invalid type: unit variant, expected struct variant"));
  }
  return records::read_node<R>(*tagged.content, doc);
}

// The code point starting at `at` in valid UTF-8, and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    value = lead & 0x1F;
  }
  for (std::size_t k = 1; k < length && at + k < text.size(); ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  return {value, length};
}

}  // namespace

std::string serialize_request(const Request& request) {
  records::Writer writer;
  std::visit(Overloaded{
                 [&](const request::Ping&) { writer.string("Ping"); },
                 [&](const request::Apply& apply) { write_tagged(writer, "Apply", apply); },
                 [&](const request::Clear&) { writer.string("Clear"); },
                 [&](const request::SetApps& set_apps) { write_tagged(writer, "SetApps", set_apps); },
                 [&](const request::TakeBlockedStarts& take) { write_tagged(writer, "TakeEnforcementHits", take); },
                 [&](const request::InstallUpdate& install) { write_tagged(writer, "InstallUpdate", install); },
             },
             request);
  return writer.take();
}

std::string serialize_response(const Response& response) {
  records::Writer writer;
  std::visit(Overloaded{
                 [&](const response::Ok&) { writer.string("Ok"); },
                 [&](const response::Err& err) {
                   writer.begin_object();
                   writer.key("Err");
                   writer.string(err.message);
                   writer.end_object();
                 },
                 [&](const response::BlockedStarts& hits) { write_tagged(writer, "EnforcementHits", hits); },
             },
             response);
  return writer.take();
}

Result<Request> deserialize_request(std::string_view text, std::size_t budget) {
  static const std::vector<std::string_view> names = {"Ping",    "Apply",
                                                      "Clear",   "SetApps",
                                                      "TakeEnforcementHits", "InstallUpdate"};
  auto doc = records::parse_text(text, budget);
  if (!doc) return fail(std::move(doc.error()));
  auto tagged = split_tagged(doc->root, *doc);
  if (!tagged) return fail(std::move(tagged.error()));

  const auto unit = [&](auto variant) -> Result<Request> {
    if (auto status = read_unit(*tagged, *doc); !status) return fail(std::move(status.error()));
    return Request{variant};
  };
  const auto fields = [&]<class R>(std::type_identity<R>) -> Result<Request> {
    auto content = read_fields<R>(*tagged, *doc);
    if (!content) return fail(std::move(content.error()));
    return Request{std::move(*content)};
  };
  const std::string& name = tagged->name;
  if (name == "Ping") return unit(request::Ping{});
  if (name == "Apply") return fields(std::type_identity<request::Apply>{});
  if (name == "Clear") return unit(request::Clear{});
  if (name == "SetApps") return fields(std::type_identity<request::SetApps>{});
  if (name == "TakeEnforcementHits") return fields(std::type_identity<request::TakeBlockedStarts>{});
  if (name == "InstallUpdate") return fields(std::type_identity<request::InstallUpdate>{});
  return fail(unknown_name(*tagged, *doc, names));
}

Result<Response> deserialize_response(std::string_view text) {
  static const std::vector<std::string_view> names = {"Ok", "Err", "EnforcementHits"};
  auto doc = records::parse_text(text);
  if (!doc) return fail(std::move(doc.error()));
  auto tagged = split_tagged(doc->root, *doc);
  if (!tagged) return fail(std::move(tagged.error()));

  const std::string& name = tagged->name;
  if (name == "Ok") {
    if (auto status = read_unit(*tagged, *doc); !status) return fail(std::move(status.error()));
    return response::Ok{};
  }
  if (name == "Err") {
    if (tagged->content == nullptr) {
      return fail(doc->error_at(tagged->name_end, "invalid type: unit variant, expected newtype variant"));
    }
    auto message = records::read_node<std::string>(*tagged->content, *doc);
    if (!message) return fail(std::move(message.error()));
    return response::Err{std::move(*message)};
  }
  if (name == "EnforcementHits") {
    auto hits = read_fields<response::BlockedStarts>(*tagged, *doc);
    if (!hits) return fail(std::move(hits.error()));
    return Response{std::move(*hits)};
  }
  return fail(unknown_name(*tagged, *doc, names));
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [code_point, length] = decode_at(text, begin);
    if (!tallowen::platform::is_unicode_white_space(code_point)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!tallowen::platform::is_unicode_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

PipeLine read_pipe_line(tallowen::platform::PipeStream& stream, std::size_t max_line_bytes) {
  PipeLine line;
  std::array<char, kPipeReadBufferBytes> buffer;
  bool received_any = false;
  while (true) {
    auto count = stream.read_some(buffer);
    if (!count) {
      line.outcome = PipeLine::Outcome::failed;
      line.error = std::move(count.error());
      line.bytes.clear();
      return line;
    }
    if (*count == 0) {
      line.outcome = received_any ? PipeLine::Outcome::line : PipeLine::Outcome::empty_stream;
      return line;
    }
    received_any = true;
    const std::string_view chunk(buffer.data(), *count);
    const std::size_t line_feed = chunk.find('\n');
    line.bytes.append(chunk.substr(0, line_feed));
    if (line.bytes.size() > max_line_bytes) {
      line.outcome = PipeLine::Outcome::too_long;
      line.bytes.clear();
      return line;
    }
    if (line_feed != std::string_view::npos) {
      line.outcome = PipeLine::Outcome::line;
      line.ended_by_line_feed = true;
      return line;
    }
  }
}

}  // namespace tallowen::records
