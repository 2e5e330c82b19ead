#include "handshake/hello.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using velmora_wsbridge::handshake::ClientHello;
using velmora_wsbridge::handshake::code_token;
using velmora_wsbridge::handshake::parse_client_hello;
using velmora_wsbridge::handshake::parse_server_hello;
using velmora_wsbridge::handshake::RefusalCode;
using velmora_wsbridge::handshake::ServerHello;
using velmora_wsbridge::handshake::to_json;
using namespace std::string_literals;

TEST(ClientHelloJson, IsCompactInMemberOrder) {
  auto json = to_json({1, "127.0.0.1", 9000, 9001});
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"v":1,"host":"127.0.0.1","login_port":9000,"world_port":9001})");
  EXPECT_EQ(json->size(), 62u);

  EXPECT_EQ(to_json({1, "ace.example", 0, std::nullopt}).value(),
            R"({"v":1,"host":"ace.example","login_port":0})");
  EXPECT_EQ(to_json({1, "::1", 65535, 0}).value(),
            R"({"v":1,"host":"::1","login_port":65535,"world_port":0})");
}

TEST(ClientHelloJson, EscapesTheHostTheUsualWay) {
  struct Case {
    std::string host;
    std::string written;
  };
  const Case cases[] = {
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      // Everything else stays as it is, UTF-8 and DEL included.
      {"/\x7f h\xc3\xa9te \xf0\x9f\x98\x80",
       "\"/\x7f h\xc3\xa9te \xf0\x9f\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    auto json = to_json({1, c.host, 9000, std::nullopt});
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              R"({"v":1,"host":)" + c.written + R"(,"login_port":9000})");
  }
}

TEST(ClientHelloJson, RefusesAHostThatIsNotUtf8) {
  for (std::string host : {"\xff"s, "a\xc3"s, "\xed\xa0\x80"s, "\xc0\xaf"s}) {
    auto json = to_json({1, host, 9000, 9001});
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().message(), "host is not valid UTF-8");
  }
}

ServerHello hello(std::uint32_t v, bool ok,
                  std::optional<std::string> ip = std::nullopt,
                  std::optional<std::uint16_t> login_port = std::nullopt,
                  std::optional<std::uint16_t> world_port = std::nullopt,
                  std::optional<std::string> error = std::nullopt) {
  return {v, ok, std::move(ip), login_port, world_port, std::move(error)};
}

TEST(ServerHelloJson, AcceptsReplies) {
  struct Case {
    std::string text;
    ServerHello expected;
  };
  const Case cases[] = {
      {R"({"v":1,"ok":true})", hello(1, true)},
      {R"({"v":1,"ok":true,"ip":"10.0.0.5","login_port":9000,"world_port":9001,"error":null})",
       hello(1, true, "10.0.0.5", 9000, 9001)},
      {R"({"error":"no such host","ok":false,"v":2})",
       hello(2, false, {}, {}, {}, "no such host")},
      {R"({"v":0,"ok":true,"ip":null,"login_port":null,"world_port":65535})",
       hello(0, true, {}, {}, 65535)},
      {R"({"v":4294967295,"ok":true,"login_port":0})",
       hello(4294967295, true, {}, 0)},
      // -0 is written without fraction or exponent: the integer 0.
      {R"({"v":-0,"ok":true})", hello(0, true)},
      // Unknown members, case included, are skipped whatever they hold.
      {R"({"V":"x","v":1,"x":{"a":[1,{"b":null,"v":2}],"c":"\u00e9"},"ok":true,)"
       R"("y":[[],{}],"z":-1.5e-3,"w":false,"n":null,"big":1e400,)"
       R"("huge":123456789012345678901234567890,"x":0})",
       hello(1, true)},
      // Keys are compared after their escapes are read.
      {R"({"\u0076":1,"o\u006b":true})", hello(1, true)},
      {" \t\r\n{ \"v\" : 1 ,\n \"ok\" :\ttrue }\r\n ", hello(1, true)},
      {R"({"v":1,"ok":true,"ip":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})",
       hello(1, true, "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80")},
      {"{\"v\":1,\"ok\":true,\"error\":\"h\xc3\xa9 \xe2\x9c\x93 \\u0000\"}",
       hello(1, true, {}, {}, {}, "h\xc3\xa9 \xe2\x9c\x93 \0"s)},
      {"[1,true]", hello(1, true)},
      {R"([7,false,"::1",1,2,"why"])", hello(7, false, "::1", 1, 2, "why")},
      {"[ 1 , true , null , null , null , null ]", hello(1, true)},
      {R"([1,true,"1.2.3.4"])", hello(1, true, "1.2.3.4")},
  };
  for (const auto& c : cases) {
    auto parsed = parse_server_hello(c.text);
    ASSERT_TRUE(parsed) << c.text << "\n" << parsed.error().render();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Arrays and objects nested `depth` deep, the outermost being the reply.
std::string nested(std::size_t depth) {
  std::string inner(depth - 1, '[');
  inner.append(depth - 1, ']');
  return R"({"v":1,"ok":true,"deep":)" + inner + "}";
}

TEST(ServerHelloJson, BoundsNestingInSkippedMembers) {
  EXPECT_TRUE(parse_server_hello(nested(128)));
  auto too_deep = parse_server_hello(nested(129));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message(),
            "recursion limit exceeded at line 1 column 152");
  // Far deeper than any stack could recurse: refused just as early.
  auto hostile = parse_server_hello(R"({"x":)" + std::string(1'000'000, '['));
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message(),
            "recursion limit exceeded at line 1 column 133");
}

TEST(ServerHelloJson, RefusesWithTheMessageAndWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // Members and their types.
      {"{}", "missing field `v` at line 1 column 2"},
      {R"({"ok":true})", "missing field `v` at line 1 column 11"},
      {R"({"v":1})", "missing field `ok` at line 1 column 7"},
      {R"({"v":1,"ok":true,"ok":true})",
       "duplicate field `ok` at line 1 column 21"},
      // Repeated before its value is looked at, even a malformed one.
      {R"({"ip":null,"v":1,"ip":})",
       "duplicate field `ip` at line 1 column 21"},
      {R"({"v":1,"ok":null})",
       "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"v":1.5,"ok":true})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {R"({"v":-1,"ok":true})",
       "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"v":4294967296,"ok":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":99999999999999999999999,"ok":true})",
       "invalid value: integer `99999999999999999999999`, expected u32 at line "
       "1 column 28"},
      {R"({"v":1,"ok":true,"world_port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 35"},
      // Read before `ok` is looked at.
      {R"({"v":1,"ok":false,"login_port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 36"},
      {R"({"v":1,"ok":true,"login_port":-5})",
       "invalid value: integer `-5`, expected u16 at line 1 column 32"},
      {R"({"v":null})", "invalid type: null, expected u32 at line 1 column 9"},
      {R"({"v":"a\"b\n"})",
       R"(invalid type: string "a\"b\n", expected u32 at line 1 column 13)"},
      {R"({"v":1,"ok":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"v":1,"ok":"true"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 18)"},
      {R"({"v":1,"ok":true,"ip":5})",
       "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"v":1,"ok":true,"ip":[]})",
       "invalid type: sequence, expected a string at line 1 column 23"},
      {R"({"v":1,"ok":true,"error":{}})",
       "invalid type: map, expected a string at line 1 column 26"},
      {R"({"v":1,"ok":true,"error":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 30"},
      {R"({"v":1,"ok":true,"world_port":9001.0})",
       "invalid type: floating point `9001.0`, expected u16 at line 1 column "
       "36"},
      // Floats: shortest round trip, ".0" on whole numbers, large ones short.
      {R"({"v":1e5})",
       "invalid type: floating point `100000.0`, expected u32 at line 1 column "
       "8"},
      {R"({"v":-0.0})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
      {R"({"v":0.10})",
       "invalid type: floating point `0.1`, expected u32 at line 1 column 9"},
      {R"({"v":1E300})",
       "invalid type: floating point `1e300`, expected u32 at line 1 column "
       "10"},
      {R"({"v":-25e-8})",
       "invalid type: floating point `-2.5e-7`, expected u32 at line 1 column "
       "11"},
      {R"({"v":1e-400})",
       "invalid type: floating point `0.0`, expected u32 at line 1 column 11"},
      {R"({"v":1e400})", "number out of range at line 1 column 10"},
      {R"({"v":-1000e306})", "number out of range at line 1 column 14"},
      // The array form.
      {"[]",
       "invalid length 0, expected struct ServerHello with 6 elements at line "
       "1 column 2"},
      {"[1]",
       "invalid length 1, expected struct ServerHello with 6 elements at line "
       "1 column 3"},
      {"[1,true,null,null,null,null,7]",
       "trailing characters at line 1 column 29"},
      {"[1,true,null,null,null,null,]", "trailing comma at line 1 column 29"},
      {"[1,true,]", "trailing comma at line 1 column 9"},
      {"[1,true,null,null,null,null x]",
       "expected `,` or `]` at line 1 column 29"},
      {R"([1,"x"])",
       R"(invalid type: string "x", expected a boolean at line 1 column 6)"},
      {"[1,true,null,70000]",
       "invalid value: integer `70000`, expected u16 at line 1 column 18"},
      // Neither object nor array.
      {"null",
       "invalid type: null, expected struct ServerHello at line 1 column 4"},
      {"true",
       "invalid type: boolean `true`, expected struct ServerHello at line 1 "
       "column 4"},
      {"false",
       "invalid type: boolean `false`, expected struct ServerHello at line 1 "
       "column 5"},
      {"12",
       "invalid type: integer `12`, expected struct ServerHello at line 1 "
       "column 2"},
      {"1.5",
       "invalid type: floating point `1.5`, expected struct ServerHello at "
       "line 1 column 3"},
      {R"("ok")",
       R"(invalid type: string "ok", expected struct ServerHello at line 1 column 4)"},
      // Only whitespace may follow.
      {R"({"v":1,"ok":true} x)", "trailing characters at line 1 column 19"},
      {R"({"v":1,"ok":true}{})", "trailing characters at line 1 column 18"},
      {"[1,true]\n\n,", "trailing characters at line 3 column 1"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"v")", "EOF while parsing an object at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"v":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"v":nul)", "EOF while parsing a value at line 1 column 8"},
      {R"({"v":"ab)", "EOF while parsing a string at line 1 column 8"},
      {R"({"v":"\)", "EOF while parsing a string at line 1 column 7"},
      {R"({"v":"\u12)", "EOF while parsing a string at line 1 column 10"},
      {R"({"v":x})", "expected value at line 1 column 6"},
      {R"({"v":.5})", "expected value at line 1 column 6"},
      {R"({"v":+1})", "expected value at line 1 column 6"},
      {R"({"v":tru})", "expected ident at line 1 column 9"},
      {R"({"v":nULL})", "expected ident at line 1 column 7"},
      {R"({"v" 1})", "expected `:` at line 1 column 6"},
      {R"({"v":1 "ok":true})", "expected `,` or `}` at line 1 column 8"},
      {"[1 true]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"v":1,})", "trailing comma at line 1 column 8"},
      {R"({"x":[1,],"v":1,"ok":true})", "trailing comma at line 1 column 9"},
      {R"({"v":01})", "invalid number at line 1 column 7"},
      {R"({"v":-})", "invalid number at line 1 column 7"},
      {R"({"v":-)", "invalid number at line 1 column 6"},
      {R"({"v":1.})", "invalid number at line 1 column 8"},
      {R"({"v":1.e3})", "invalid number at line 1 column 8"},
      {R"({"v":1e+})", "invalid number at line 1 column 9"},
      {R"({"v":"\x"})", "invalid escape at line 1 column 8"},
      {R"({"v":"\u12G4"})", "invalid escape at line 1 column 11"},
      {R"({"v":"\uDC00"})", "invalid unicode code point at line 1 column 12"},
      {"{\"v\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"v\":\"\xe2\x28\xa1\"}",
       "invalid unicode code point at line 1 column 8"},
      {R"({"v":"\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"v":"\ud800\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 18"},
      {R"({"v":"\ud800x"})",
       "unexpected end of hex escape at line 1 column 13"},
      {R"({"v":"\ud800\n"})",
       "unexpected end of hex escape at line 1 column 14"},
      {"{\"v\":\"a\tb\"}",
       R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 8)"},
      {"{\"v\":\"a\nb\"}",
       R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 8)"},
      // Lines count line feeds; a line feed belongs to the line it ends and
      // columns count bytes.
      {"{\n  \"v\": 1,\n  \"ok\": nul\n}",
       "expected ident at line 3 column 12"},
      {"{\n  \"v\": 1,\n  \"ok\": true\n",
       "EOF while parsing an object at line 3 column 13"},
      {"{\r\n\"ip\": \"h\xc3\xa9\", \"v\": 1}",
       "missing field `ok` at line 2 column 20"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_server_hello(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().chain(), std::vector<std::string>{c.message})
        << c.text;
  }
}

// The bridge's side: the client hello read with the same reader, and the
// reply written so that the shim's reader takes it back.

TEST(ClientHelloRead, AcceptsHellos) {
  struct Case {
    std::string text;
    ClientHello expected;
  };
  const Case cases[] = {
      {R"({"v":1,"host":"127.0.0.1","login_port":9000,"world_port":9001})",
       {1, "127.0.0.1", 9000, 9001}},
      {R"({"v":1,"host":"ace.example","login_port":9000})",
       {1, "ace.example", 9000, std::nullopt}},
      {R"({"v":1,"host":"::1","login_port":65535,"world_port":null})",
       {1, "::1", 65535, std::nullopt}},
      {R"({"login_port":0,"world_port":0,"host":"","v":4294967295})",
       {4294967295, "", 0, 0}},
      // Unknown members, the reply's own names and case variants included,
      // are skipped whatever they hold.
      {R"({"ok":true,"Host":1,"v":2,"x":{"host":[{"v":null}]},"host":"h",)"
       R"("code":"e","login_port":1,"ip":null,"big":1e400})",
       {2, "h", 1, std::nullopt}},
      {R"({"\u0076":1,"host":"h\u00e9\"\\\n\uD83D\uDE00","login_port":1})",
       {1, "h\xc3\xa9\"\\\n\xf0\x9f\x98\x80", 1, std::nullopt}},
      {" \r\n{ \"v\" : -0 ,\t\"host\" : \"h\" , \"login_port\" : 7 } \n",
       {0, "h", 7, std::nullopt}},
      {R"([1,"h",9000])", {1, "h", 9000, std::nullopt}},
      {R"([1,"h",9000,null])", {1, "h", 9000, std::nullopt}},
      {R"([ 1 , "h" , 9000 , 9001 ])", {1, "h", 9000, 9001}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_client_hello(c.text);
    ASSERT_TRUE(parsed) << c.text << "\n" << parsed.error().render();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ClientHelloRead, RefusesWithTheMessageAndWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // Missing members, named in member order.
      {"{}", "missing field `v` at line 1 column 2"},
      {R"({"login_port":1,"host":"h"})",
       "missing field `v` at line 1 column 27"},
      {R"({"login_port":1,"v":1})", "missing field `host` at line 1 column 22"},
      {R"({"v":1,"host":"h"})",
       "missing field `login_port` at line 1 column 18"},
      {R"({"v":1,"world_port":2})", "missing field `host` at line 1 column 22"},
      // Repeated members, before their value is read.
      {R"({"v":1,"host":"a","host":)",
       "duplicate field `host` at line 1 column 24"},
      {R"({"world_port":null,"v":1,"world_port":1})",
       "duplicate field `world_port` at line 1 column 37"},
      // Types and ranges; null only where the member is optional.
      {R"({"v":1,"host":null,"login_port":1})",
       "invalid type: null, expected a string at line 1 column 18"},
      {R"({"v":1,"host":5,"login_port":1})",
       "invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"v":1,"host":["h"],"login_port":1})",
       "invalid type: sequence, expected a string at line 1 column 15"},
      {R"({"v":1,"host":"h","login_port":null})",
       "invalid type: null, expected u16 at line 1 column 35"},
      {R"({"v":1,"host":"h","login_port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 36"},
      {R"({"v":1,"host":"h","login_port":1,"world_port":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 48"},
      {R"({"v":1,"host":"h","login_port":1,"world_port":"2"})",
       R"(invalid type: string "2", expected u16 at line 1 column 49)"},
      {R"({"v":1,"host":"h","login_port":9000.0})",
       "invalid type: floating point `9000.0`, expected u16 at line 1 column "
       "37"},
      {R"({"v":null})", "invalid type: null, expected u32 at line 1 column 9"},
      {R"({"v":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column "
       "15"},
      {R"({"v":true})",
       "invalid type: boolean `true`, expected u32 at line 1 column 9"},
      // The array form.
      {"[]",
       "invalid length 0, expected struct ClientHello with 4 elements at line "
       "1 column 2"},
      {"[1]",
       "invalid length 1, expected struct ClientHello with 4 elements at line "
       "1 column 3"},
      {R"([1,"h"])",
       "invalid length 2, expected struct ClientHello with 4 elements at line "
       "1 column 7"},
      {R"([1,"h",9000,9001,5])", "trailing characters at line 1 column 18"},
      {R"([1,"h",9000,])", "trailing comma at line 1 column 13"},
      {R"([1,"h",null])",
       "invalid type: null, expected u16 at line 1 column 11"},
      // Neither object nor array; and what may follow the record.
      {"null",
       "invalid type: null, expected struct ClientHello at line 1 column 4"},
      {R"("h")",
       R"(invalid type: string "h", expected struct ClientHello at line 1 column 3)"},
      {R"([1,"h",1] [)", "trailing characters at line 1 column 11"},
      // The reader's syntax messages and positions.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n\"v\":1,\n\"host\":\"h",
       "EOF while parsing a string at line 3 "
       "column 9"},
      {R"({"v":1,"host":"\ud800"})",
       "unexpected end of hex escape at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_client_hello(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().chain(), std::vector<std::string>{c.message})
        << c.text;
  }
}

TEST(ClientHelloRead, ReadsBackWhatTheShimWrites) {
  const ClientHello hellos[] = {
      {1, "127.0.0.1", 9000, 9001},
      {1, "ace.example", 0, std::nullopt},
      {7, "\"\\\b\x01\x7f h\xc3\xa9 \xf0\x9f\x98\x80", 65535, 0},
  };
  for (const auto& hello : hellos) {
    auto json = to_json(hello);
    ASSERT_TRUE(json);
    auto parsed = parse_client_hello(*json);
    ASSERT_TRUE(parsed) << *json << "\n" << parsed.error().render();
    EXPECT_EQ(*parsed, hello) << *json;
  }
}

TEST(ServerHelloJson, WritesAcceptAndRefuseInMemberOrder) {
  EXPECT_EQ(to_json(hello(1, true, "10.0.0.5", 9000, 9001)).value(),
            R"({"v":1,"ok":true,"ip":"10.0.0.5","login_port":9000,)"
            R"("world_port":9001})");
  EXPECT_EQ(to_json(hello(1, false, {}, {}, {}, "host h is not allowed"),
                    RefusalCode::host_not_allowed)
                .value(),
            R"({"v":1,"ok":false,"error":"host h is not allowed",)"
            R"("code":"host_not_allowed"})");
  EXPECT_EQ(to_json(hello(0, false)).value(), R"({"v":0,"ok":false})");
  EXPECT_EQ(to_json(hello(4294967295, true, "", 0, {}, "")).value(),
            R"({"v":4294967295,"ok":true,"ip":"","login_port":0,"error":""})");
  // Escaped as the client hello's host is.
  EXPECT_EQ(to_json(hello(1, false, {}, {}, {},
                          "cannot resolve \"a\\b\x01\": h\xc3\xa9\t"),
                    RefusalCode::unresolvable)
                .value(),
            "{\"v\":1,\"ok\":false,\"error\":\"cannot resolve \\\"a\\\\b"
            "\\u0001\\\": h\xc3\xa9\\t\",\"code\":\"unresolvable\"}");
}

TEST(ServerHelloJson, NamesEveryRefusalWithItsToken) {
  const std::pair<RefusalCode, std::string> codes[] = {
      {RefusalCode::invalid_hello, "invalid_hello"},
      {RefusalCode::unsupported_version, "unsupported_version"},
      {RefusalCode::host_not_allowed, "host_not_allowed"},
      {RefusalCode::port_not_allowed, "port_not_allowed"},
      {RefusalCode::unresolvable, "unresolvable"},
  };
  for (const auto& [code, text] : codes) {
    EXPECT_EQ(code_token(code), text);
    EXPECT_EQ(to_json(hello(1, false, {}, {}, {}, "r"), code).value(),
              R"({"v":1,"ok":false,"error":"r","code":")" + text + R"("})");
  }
}

TEST(ServerHelloJson, RefusesTextThatIsNotUtf8) {
  auto bad_ip = to_json(hello(1, true, "10.0.0.5\xff", 1, 2));
  ASSERT_FALSE(bad_ip);
  EXPECT_EQ(bad_ip.error().message(), "ip is not valid UTF-8");
  auto bad_error = to_json(hello(1, false, {}, {}, {}, "host \xc0\xaf"),
                           RefusalCode::host_not_allowed);
  ASSERT_FALSE(bad_error);
  EXPECT_EQ(bad_error.error().message(), "error is not valid UTF-8");
}

TEST(ServerHelloJson, TheShimReadsBackWhatTheBridgeWrites) {
  const ServerHello replies[] = {
      hello(1, true, "10.0.0.5", 9000, 9001),
      hello(1, true, "::1", 65535, 0),
      hello(1, true),
      hello(1, false, {}, {}, {},
            "invalid hello: missing field `v` at line 1 "
            "column 2"),
      hello(1, false, {}, {}, {}, "cannot resolve \"\\\n\": h\xc3\xa9"),
      hello(0, false, "", 0, std::nullopt, ""),
  };
  for (const auto& reply : replies) {
    for (const auto& code : {std::optional<RefusalCode>(),
                             std::optional(RefusalCode::port_not_allowed)}) {
      auto json = to_json(reply, code);
      ASSERT_TRUE(json);
      auto parsed = parse_server_hello(*json);
      ASSERT_TRUE(parsed) << *json << "\n" << parsed.error().render();
      EXPECT_EQ(*parsed, reply) << *json;
    }
  }
}

}  // namespace
