#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fake/pipe.hpp"
#include "records/pipe.hpp"

namespace tallowen::records {
namespace {

using tallowen::platform::PipeScript;
using tallowen::platform::ScriptedPipeStream;

PipeScript sends(std::vector<std::string> pieces, std::optional<std::string> read_error = std::nullopt) {
  PipeScript script;
  script.chunks = std::move(pieces);
  script.read_error = std::move(read_error);
  return script;
}

const AppEnforceEntry kFullEntry{{"x.exe", "Y.EXE"}, {"s.com"}, 1, kNoEndMs, 7, true};

// ---- writers: golden bytes ------------------------------------------------------------------------------------

struct RequestGolden {
  Request request;
  std::string bytes;
};

TEST(PipeRequestWriter, GoldenBytes) {
  const std::vector<RequestGolden> table = {
      {request::Ping{}, R"("Ping")"},
      {request::Apply{{"a.com", "b.org"}}, R"({"Apply":{"domains":["a.com","b.org"]}})"},
      {request::Apply{{}}, R"({"Apply":{"domains":[]}})"},
      {request::Clear{}, R"("Clear")"},
      {request::SetApps{{kFullEntry}},
       R"({"SetApps":{"entries":[{"executables":["x.exe","Y.EXE"],"sites":["s.com"],"from_ms":1,)"
       R"("until_ms":18446744073709551615,"id":7,"hard":true}]}})"},
      {request::SetApps{{AppEnforceEntry{{}, {}, 0, 5, 0, false}}},
       R"({"SetApps":{"entries":[{"executables":[],"sites":[],"from_ms":0,"until_ms":5,"id":0,"hard":false}]}})"},
      {request::TakeBlockedStarts{{7, 18446744073709551615ull}},
       R"({"TakeEnforcementHits":{"session_ids":[7,18446744073709551615]}})"},
      {request::InstallUpdate{"C:\\Temp\\tallowen-1.2.3-setup.exe", "dW50cnVzdGVk\n"},
       R"({"InstallUpdate":{"path":"C:\\Temp\\tallowen-1.2.3-setup.exe","signature":"dW50cnVzdGVk\n"}})"},
  };
  for (const RequestGolden& row : table) EXPECT_EQ(serialize_request(row.request), row.bytes);
}

struct ResponseGolden {
  Response response;
  std::string bytes;
};

TEST(PipeResponseWriter, GoldenBytes) {
  const std::vector<ResponseGolden> table = {
      {response::Ok{}, R"("Ok")"},
      {response::Err{"Invalid enforcement observation request"}, R"({"Err":"Invalid enforcement observation request"})"},
      {response::Err{"quote \" slash \\ tab \t nul \x01 é"}, "{\"Err\":\"quote \\\" slash \\\\ tab \\t nul \\u0001 é\"}"},
      {response::BlockedStarts{{}}, R"({"EnforcementHits":{"hits":[]}})"},
      {response::BlockedStarts{{{7, 12}, {7, 13}}},
       R"({"EnforcementHits":{"hits":[{"sessionId":7,"observedAtMs":12},{"sessionId":7,"observedAtMs":13}]}})"},
  };
  for (const ResponseGolden& row : table) EXPECT_EQ(serialize_response(row.response), row.bytes);
}

// ---- the service's request reader ----------------------------------------------------------------------------

struct RequestCase {
  std::string text;
  std::optional<Request> expected;  // none: the read fails
  std::string error;                // a part of the error text
};

TEST(PipeRequestReader, Table) {
  const std::vector<RequestCase> table = {
      {R"("Ping")", request::Ping{}, ""},
      {R"({"Ping":null})", request::Ping{}, ""},
      {R"({ "Ping" : null })", request::Ping{}, ""},
      {R"("Clear")", request::Clear{}, ""},
      {R"({"Ping":{}})", std::nullopt, "invalid type: map, expected unit variant"},
      {R"({"Ping":0})", std::nullopt, "invalid type: integer `0`, expected unit variant"},
      {R"("Apply")", std::nullopt, "invalid type: unit variant, expected struct variant"},
      {R"("SetApps")", std::nullopt, "invalid type: unit variant, expected struct variant"},
      {R"("ping")", std::nullopt,
       "unknown variant `ping`, expected one of `Ping`, `Apply`, `Clear`, `SetApps`, `TakeEnforcementHits`, "
       "`InstallUpdate` at line 1 column 6"},
      {R"({"clear":null})", std::nullopt, "unknown variant `clear`"},
      {"", std::nullopt, "EOF while parsing a value"},
      {R"("Ping" x)", std::nullopt, "trailing characters at line 1 column 8"},
      {R"("Ping""Ping")", std::nullopt, "trailing characters"},
      {R"({})", std::nullopt, "invalid length 0, expected map with a single key"},
      {R"({"Ping":null,"Clear":null})", std::nullopt, "invalid length 2, expected map with a single key"},
      {"5", std::nullopt, "invalid type: integer `5`, expected string or map"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {R"(["Ping"])", std::nullopt, "invalid type: sequence, expected string or map"},
      {R"({"Apply":{"domains":["a.com"]}})", request::Apply{{"a.com"}}, ""},
      {R"({"Apply":{"domains":["a.com"],"other":{"x":[1,{"y":null}]},"other":1}})", request::Apply{{"a.com"}}, ""},
      {R"({"Apply":[["a.com"]]})", request::Apply{{"a.com"}}, ""},
      {R"({"Apply":[]})", std::nullopt, "invalid length 0, expected struct variant Request::Apply with 1 element"},
      {R"({"Apply":[["a.com"],["b.com"]]})", std::nullopt, "trailing characters"},
      {R"({"Apply":{}})", std::nullopt, "missing field `domains`"},
      {R"({"Apply":{"domains":["a"],"domains":["b"]}})", std::nullopt, "duplicate field `domains`"},
      {R"({"Apply":{"domains":[5]}})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"SetApps":{"entries":[{"executables":["a.exe"],"until_ms":9}]}})",
       request::SetApps{{AppEnforceEntry{{"a.exe"}, {}, 0, 9, 0, false}}}, ""},
      {R"({"SetApps":{"entries":[{"hard":true,"id":7,"until_ms":18446744073709551615,"from_ms":1,"sites":["s.com"],)"
       R"("executables":["x.exe","Y.EXE"],"unknown":[1]}]}})",
       request::SetApps{{kFullEntry}}, ""},
      {R"({"SetApps":{"entries":[[["x.exe","Y.EXE"],["s.com"],1,18446744073709551615,7,true]]}})",
       request::SetApps{{kFullEntry}}, ""},
      {R"({"SetApps":{"entries":[[["a.exe"],[],0]]}})", std::nullopt,
       "invalid length 3, expected struct AppEnforceEntry with 7 elements"},
      {R"({"SetApps":{"entries":[[["a.exe"],[],0,5,0,false,1,2]]}})", std::nullopt, "trailing characters"},
      {R"({"SetApps":{"entries":[{"executables":["a.exe"]}]}})", std::nullopt, "missing field `until_ms`"},
      {R"({"SetApps":{"entries":[{"until_ms":1}]}})", std::nullopt, "missing field `executables`"},
      {R"({"SetApps":{"entries":[{"executables":[],"until_ms":1,"id":1,"id":2}]}})", std::nullopt,
       "duplicate field `id`"},
      {R"({"SetApps":{"entries":[{"executables":[],"until_ms":1,"hard":1}]}})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {R"({"SetApps":{"entries":[{"executables":[],"until_ms":1,"sites":null}]}})", std::nullopt,
       "invalid type: null, expected a sequence"},
      {R"({"TakeEnforcementHits":{"session_ids":[]}})", request::TakeBlockedStarts{{}}, ""},
      {R"({"TakeEnforcementHits":{"session_ids":[0,18446744073709551615]}})",
       request::TakeBlockedStarts{{0, 18446744073709551615ull}}, ""},
      {R"({"TakeEnforcementHits":{"session_ids":[18446744073709551616]}})", std::nullopt, "expected u64"},
      {R"({"TakeEnforcementHits":{"session_ids":[-1]}})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"TakeEnforcementHits":{"session_ids":[1.0]}})", std::nullopt,
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"TakeEnforcementHits":{"session_ids":[1e3]}})", std::nullopt, "invalid type: floating point"},
      {R"({"TakeEnforcementHits":{"session_ids":["7"]}})", std::nullopt,
       "invalid type: string \"7\", expected u64"},
      {R"({"InstallUpdate":{"signature":"s","path":"p"}})", request::InstallUpdate{"p", "s"}, ""},
      {R"({"InstallUpdate":{"path":"p"}})", std::nullopt, "missing field `signature`"},
      {R"({"Ping":null)", std::nullopt, "EOF while parsing"},
  };
  for (const RequestCase& row : table) {
    SCOPED_TRACE(row.text);
    const auto read = deserialize_request(row.text);
    if (row.expected) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *row.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().find(row.error), std::string::npos) << read.error();
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
  }
}

// ---- the application's reply reader --------------------------------------------------------------------------

struct ResponseCase {
  std::string text;
  std::optional<Response> expected;
  std::string error;
};

TEST(PipeResponseReader, Table) {
  const std::vector<ResponseCase> table = {
      {R"("Ok")", response::Ok{}, ""},
      {R"({"Ok":null})", response::Ok{}, ""},
      {" {\n\t\"Ok\" :\r\n null } ", response::Ok{}, ""},
      {R"({"Ok":{}})", std::nullopt, "invalid type: map, expected unit variant"},
      {R"({"Ok":0})", std::nullopt, "expected unit variant"},
      {R"({"Err":"Invalid enforcement observation request"})",
       response::Err{"Invalid enforcement observation request"}, ""},
      {R"({"Err":"a\u00e9\n\"b\""})", response::Err{"a\xC3\xA9\n\"b\""}, ""},
      {R"({"Err":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"("Err")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {R"("EnforcementHits")", std::nullopt, "invalid type: unit variant, expected struct variant"},
      {R"({"EnforcementHits":{"hits":[]}})", response::BlockedStarts{{}}, ""},
      {R"({"EnforcementHits":{}})", std::nullopt, "missing field `hits`"},
      {R"({"EnforcementHits":[]})", std::nullopt,
       "invalid length 0, expected struct variant Response::EnforcementHits with 1 element"},
      {R"({"EnforcementHits":[[],[]]})", std::nullopt, "trailing characters"},
      {R"({"EnforcementHits":{"hits":[{"observedAtMs":12,"sessionId":7}]}})",
       response::BlockedStarts{{{7, 12}}}, ""},
      {R"({"EnforcementHits":{"x":{"deep":[1,2]},"hits":[{"sessionId":7,"note":"n","observedAtMs":12}]}})",
       response::BlockedStarts{{{7, 12}}}, ""},
      {R"({"EnforcementHits":[[[7,12]]]})", response::BlockedStarts{{{7, 12}}}, ""},
      {R"({"EnforcementHits":{"hits":[[7,12],[7,12]]}})", response::BlockedStarts{{{7, 12}, {7, 12}}}, ""},
      {R"({"EnforcementHits":{"hits":[],"hits":[]}})", std::nullopt, "duplicate field `hits`"},
      {R"({"EnforcementHits":{"hits":[{"sessionId":7,"sessionId":8,"observedAtMs":1}]}})", std::nullopt,
       "duplicate field `sessionId`"},
      {R"({"EnforcementHits":{"hits":[{"sessionId":-1,"observedAtMs":1}]}})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"EnforcementHits":{"hits":[{"sessionId":1.5,"observedAtMs":1}]}})", std::nullopt, "floating point"},
      {R"({"EnforcementHits":{"hits":[{"sessionId":1e3,"observedAtMs":1}]}})", std::nullopt, "floating point"},
      {R"({"EnforcementHits":{"hits":[{"sessionId":"7","observedAtMs":1}]}})", std::nullopt,
       "invalid type: string \"7\", expected u64"},
      {R"({"EnforcementHits":{"hits":[{"sessionId":7}]}})", std::nullopt, "missing field `observedAtMs`"},
      {R"({"EnforcementHits":{"hits":[[7]]}})", std::nullopt,
       "invalid length 1, expected struct EnforcementHit with 2 elements"},
      {R"({"EnforcementHits":{"hits":[[7,12,13]]}})", std::nullopt, "trailing characters"},
      {R"({"EnforcementHits":{"hits":[{"sessionId":18446744073709551615,"observedAtMs":18446744073709551615}]}})",
       response::BlockedStarts{{{18446744073709551615ull, 18446744073709551615ull}}}, ""},
      {R"({"EnforcementHits":{"hits":[{"sessionId":18446744073709551616,"observedAtMs":1}]}})", std::nullopt, "expected u64"},
      {R"({"EnforcementHits":{"hits":[{"sessionId":1,"observedAtMs":18446744073709551616}]}})", std::nullopt, "expected u64"},
      {R"({"Ok":null,"Err":5})", std::nullopt, "invalid length 2, expected map with a single key"},
      {R"({})", std::nullopt, "invalid length 0"},
      {R"({"ok":null})", std::nullopt, "unknown variant `ok`, expected one of `Ok`, `Err`, `EnforcementHits`"},
      {R"("Ok" "Ok")", std::nullopt, "trailing characters"},
      {R"("Ok"x)", std::nullopt, "trailing characters"},
      {"true", std::nullopt, "invalid type: boolean `true`"},
      {"[]", std::nullopt, "invalid type: sequence"},
      {"", std::nullopt, "EOF while parsing a value"},
  };
  for (const ResponseCase& row : table) {
    SCOPED_TRACE(row.text);
    const auto read = deserialize_response(row.text);
    if (row.expected) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *row.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_NE(read.error().find(row.error), std::string::npos) << read.error();
      EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
    }
  }
}

// ---- the contract between the two sides ----------------------------------------------------------------------

TEST(PipeContract, EveryRequestTheApplicationWritesReadsBackTheSame) {
  const std::vector<Request> requests = {
      request::Ping{},
      request::Apply{{"a.com", "ünï.example", "quote\"d"}},
      request::Apply{{}},
      request::Clear{},
      request::SetApps{{}},
      request::SetApps{{kFullEntry, AppEnforceEntry{{"b.exe"}, {}, 0, 1, 0, false},
                        AppEnforceEntry{{}, {"x.org", "y.org"}, kNoEndMs - 1, kNoEndMs, kNoEndMs, true}}},
      request::TakeBlockedStarts{{}},
      request::TakeBlockedStarts{{1, 2, kNoEndMs}},
      request::InstallUpdate{"/tmp/tallowen-0.3.54-setup.exe", "dW50cnVzdGVkIGNvbW1lbnQ=\ncontrol\x01"},
  };
  for (const Request& sent : requests) {
    const std::string line = serialize_request(sent);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto read = deserialize_request(line);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, sent);
  }
}

TEST(PipeContract, EveryReplyTheServiceWritesReadsBackTheSame) {
  std::vector<BlockedStart> full_ring;
  for (uint64_t i = 0; i < 256; ++i) full_ring.push_back(BlockedStart{i + 1, 1'700'000'000'000 + i});
  const std::vector<Response> replies = {
      response::Ok{},
      response::Err{"bad request: missing field `until_ms` at line 1 column 40"},
      response::Err{"Invalid enforcement observation request"},
      response::Err{"cannot read C:\\x\\\"y\".exe: No such file (os error 2)\n"},
      response::Err{""},
      response::BlockedStarts{{}},
      response::BlockedStarts{{{kNoEndMs, kNoEndMs}, {1, 0}}},
      response::BlockedStarts{full_ring},
  };
  for (const Response& sent : replies) {
    const std::string line = serialize_response(sent);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto read = deserialize_response(line);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, sent);
  }
}

// ---- framing ---------------------------------------------------------------------------------------------------

TEST(PipeFraming, TrimsUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {" \t\r\n\"Ping\"\r\n", "\"Ping\""},
      {"\xC2\xA0\"Ping\"\xE3\x80\x80", "\"Ping\""},       // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},                   // line and paragraph separators
      {"\xC2\x85x\x0B\x0C", "x"},                           // next line, vertical tab, form feed
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                   // zero-width space is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [text, trimmed] : table) EXPECT_EQ(trim_unicode_whitespace(text), trimmed) << text;
}

TEST(PipeFraming, ReadsOneLineFromPieces) {
  ScriptedPipeStream stream(sends({"\"Pi", "ng\"", "\r\n\"Clear\"\n"}));
  const PipeLine line = read_pipe_line(stream);
  EXPECT_EQ(line.outcome, PipeLine::Outcome::line);
  EXPECT_EQ(line.bytes, "\"Ping\"\r");
  EXPECT_TRUE(line.ended_by_line_feed);
}

TEST(PipeFraming, LineEndedByTheEndOfTheStream) {
  ScriptedPipeStream stream(sends({"\"Ping\""}));
  const PipeLine line = read_pipe_line(stream);
  EXPECT_EQ(line.outcome, PipeLine::Outcome::line);
  EXPECT_EQ(line.bytes, "\"Ping\"");
  EXPECT_FALSE(line.ended_by_line_feed);
}

TEST(PipeFraming, EmptyStreamAndFailures) {
  ScriptedPipeStream empty(sends({}));
  EXPECT_EQ(read_pipe_line(empty).outcome, PipeLine::Outcome::empty_stream);

  ScriptedPipeStream failing(sends({"\"Pi"}, "Connection reset by peer (os error 104)"));
  const PipeLine failed = read_pipe_line(failing);
  EXPECT_EQ(failed.outcome, PipeLine::Outcome::failed);
  EXPECT_EQ(failed.error, "Connection reset by peer (os error 104)");
  EXPECT_TRUE(failed.bytes.empty());
}

TEST(PipeFraming, LongLinesGoThroughTheBufferAndAreBounded) {
  const std::string long_line(3 * kPipeReadBufferBytes + 5, 'x');
  ScriptedPipeStream whole(sends({long_line + "\n"}));
  EXPECT_EQ(read_pipe_line(whole).bytes, long_line);

  ScriptedPipeStream at_limit(sends({std::string(10, 'a') + "\n"}));
  EXPECT_EQ(read_pipe_line(at_limit, 10).outcome, PipeLine::Outcome::line);

  // One byte over the bound: refused without reading the rest of the stream.
  const std::string over(kPipeReadBufferBytes * 4, 'b');
  ScriptedPipeStream too_long(sends({over, "\n"}));
  EXPECT_EQ(read_pipe_line(too_long, kPipeReadBufferBytes - 1).outcome, PipeLine::Outcome::too_long);
  EXPECT_EQ(too_long.bytes_read(), kPipeReadBufferBytes);
}

}  // namespace
}  // namespace tallowen::records
