// The proxy command's pure parts: the argument record, the time limit, the host rule and the
// result record.
#include "http_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "host_rule.h"

namespace pellix {
namespace {

using nlohmann::json;

TEST(DecodeHttpJsonArgs, ReadsAFullRecord) {
  auto decoded = decode_http_json_args(json::parse(R"({
    "method": "POST", "url": "http://127.0.0.1:3866/api/chat",
    "headers": {"Authorization": "Bearer t", "X-Count": 5}, "body": {"x": [1, 2]},
    "timeoutMs": 30000})"));
  ASSERT_TRUE(std::holds_alternative<HttpJsonArgs>(decoded)) << std::get<std::string>(decoded);
  const auto& args = std::get<HttpJsonArgs>(decoded);
  EXPECT_EQ(args.method, "POST");
  EXPECT_EQ(args.url, "http://127.0.0.1:3866/api/chat");
  EXPECT_EQ(args.headers, (std::map<std::string, std::string>{{"Authorization", "Bearer t"}}));
  EXPECT_EQ(args.body, json::parse(R"({"x": [1, 2]})"));
  EXPECT_EQ(args.timeout_ms, 30000u);
}

struct HeaderMapCase {
  const char* headers;
  std::map<std::string, std::string> expected;
};

class HeaderMap : public ::testing::TestWithParam<HeaderMapCase> {};

TEST_P(HeaderMap, KeepsOnlyTextMembersOfAnObject) {
  json record = {{"method", "GET"}, {"url", "http://127.0.0.1/"}, {"timeoutMs", 0}};
  record["headers"] = json::parse(GetParam().headers);
  auto decoded = decode_http_json_args(record);
  ASSERT_TRUE(std::holds_alternative<HttpJsonArgs>(decoded)) << std::get<std::string>(decoded);
  EXPECT_EQ(std::get<HttpJsonArgs>(decoded).headers, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, HeaderMap,
    ::testing::Values(
        HeaderMapCase{R"({"Authorization": "Bearer t", "X-Count": 5})",
                      {{"Authorization", "Bearer t"}}},
        HeaderMapCase{R"({"a": true, "b": null, "c": [], "d": {}, "e": 1.5, "f": ""})",
                      {{"f", ""}}},
        HeaderMapCase{R"({"X-One": "1", "x-two": "zwei"})", {{"X-One", "1"}, {"x-two", "zwei"}}},
        HeaderMapCase{"null", {}}, HeaderMapCase{"[]", {}}, HeaderMapCase{R"([{"a": "b"}])", {}},
        HeaderMapCase{R"("Authorization: x")", {}}, HeaderMapCase{"7", {}}));

TEST(DecodeHttpJsonArgs, BodyIsOptionalAndNullMeansNone) {
  for (const char* text : {
           R"({"method":"GET","url":"u","headers":{},"timeoutMs":1})",
           R"({"method":"GET","url":"u","headers":{},"body":null,"timeoutMs":1})",
       }) {
    auto decoded = decode_http_json_args(json::parse(text));
    ASSERT_TRUE(std::holds_alternative<HttpJsonArgs>(decoded)) << text;
    EXPECT_TRUE(std::get<HttpJsonArgs>(decoded).body.is_null()) << text;
  }
  for (const char* body : {R"("text")", "42", "false", "[1]", R"({"a":{"b":null}})"}) {
    json record = {{"method", "GET"}, {"url", "u"}, {"headers", nullptr}, {"timeoutMs", 1}};
    record["body"] = json::parse(body);
    auto decoded = decode_http_json_args(record);
    ASSERT_TRUE(std::holds_alternative<HttpJsonArgs>(decoded)) << body;
    EXPECT_EQ(std::get<HttpJsonArgs>(decoded).body, json::parse(body));
  }
}

struct ArgumentErrorCase {
  const char* record;
  const char* key;  // the key the error must name
};

class ArgumentError : public ::testing::TestWithParam<ArgumentErrorCase> {};

TEST_P(ArgumentError, RejectsWithTheBridgeErrorNamingTheFirstBadKey) {
  auto decoded = decode_http_json_args(json::parse(GetParam().record));
  ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << GetParam().record;
  const auto& error = std::get<std::string>(decoded);
  EXPECT_NE(error.find("http_json"), std::string::npos) << error;
  EXPECT_NE(error.find(std::string("`") + GetParam().key + "`"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    MissingKeys, ArgumentError,
    ::testing::Values(ArgumentErrorCase{R"({"url":"u","headers":{},"timeoutMs":1})", "method"},
                      ArgumentErrorCase{R"({"method":"GET","headers":{},"timeoutMs":1})", "url"},
                      ArgumentErrorCase{R"({"method":"GET","url":"u","timeoutMs":1})", "headers"},
                      ArgumentErrorCase{R"({"method":"GET","url":"u","headers":{}})", "timeoutMs"},
                      // Decoded in order: the earlier key is the one reported.
                      ArgumentErrorCase{R"({"method":"GET","headers":{}})", "url"},
                      ArgumentErrorCase{R"({"method":1,"url":"u","headers":{}})", "method"}));

INSTANTIATE_TEST_SUITE_P(
    WrongTypes, ArgumentError,
    ::testing::Values(
        ArgumentErrorCase{R"({"method":null,"url":"u","headers":{},"timeoutMs":1})", "method"},
        ArgumentErrorCase{R"({"method":"GET","url":5,"headers":{},"timeoutMs":1})", "url"},
        ArgumentErrorCase{R"({"method":"GET","url":"u","headers":{},"timeoutMs":-1})", "timeoutMs"},
        ArgumentErrorCase{R"({"method":"GET","url":"u","headers":{},"timeoutMs":1.5})",
                          "timeoutMs"},
        ArgumentErrorCase{R"({"method":"GET","url":"u","headers":{},"timeoutMs":"30000"})",
                          "timeoutMs"},
        ArgumentErrorCase{R"({"method":"GET","url":"u","headers":{},"timeoutMs":null})",
                          "timeoutMs"},
        ArgumentErrorCase{R"({"method":"GET","url":"u","headers":{},"timeoutMs":true})",
                          "timeoutMs"},
        ArgumentErrorCase{R"({"method":"GET","url":"u","headers":{},"timeoutMs":1e30})",
                          "timeoutMs"}));

TEST(DecodeHttpJsonArgs, RejectsARecordThatIsNotAnObject) {
  for (const char* text : {"null", "[]", R"("GET")", "3"}) {
    auto decoded = decode_http_json_args(json::parse(text));
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << text;
    EXPECT_NE(std::get<std::string>(decoded).find("http_json"), std::string::npos);
  }
}

TEST(DecodeHttpJsonArgs, TakesTheLargestTimeout) {
  json record = {{"method", "GET"}, {"url", "u"}, {"headers", nullptr}};
  record["timeoutMs"] = std::numeric_limits<std::uint64_t>::max();
  auto decoded = decode_http_json_args(json::parse(record.dump()));
  ASSERT_TRUE(std::holds_alternative<HttpJsonArgs>(decoded));
  EXPECT_EQ(std::get<HttpJsonArgs>(decoded).timeout_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(EffectiveTimeLimit, IsAtLeastOneSecondWithNoUpperBound) {
  using std::chrono::milliseconds;
  const std::pair<std::uint64_t, milliseconds> cases[] = {
      {0, milliseconds(1000)},        {500, milliseconds(1000)},
      {999, milliseconds(1000)},      {1000, milliseconds(1000)},
      {1001, milliseconds(1001)},     {30000, milliseconds(30000)},
      {120000, milliseconds(120000)}, {86400000, milliseconds(86400000)},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(effective_time_limit(given), expected) << given;
  }
  EXPECT_GE(effective_time_limit(std::numeric_limits<std::uint64_t>::max()),
            milliseconds(std::numeric_limits<std::int64_t>::max()));
}

struct PassingUrl {
  const char* url;
  const char* host;  // canonical host handed to the request
  std::uint16_t port;
};

class HostRulePasses : public ::testing::TestWithParam<PassingUrl> {};

TEST_P(HostRulePasses, WithTheAddressItDenotes) {
  auto allowed = judge_url(GetParam().url);
  ASSERT_TRUE(allowed.has_value()) << GetParam().url;
  EXPECT_EQ(allowed->host, GetParam().host);
  EXPECT_EQ(allowed->port, GetParam().port);
  EXPECT_EQ(allowed->is_localhost, std::string(GetParam().host) == "localhost");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostRulePasses,
    ::testing::Values(PassingUrl{"http://127.0.0.1:3866/api/health", "127.0.0.1", 3866},
                      PassingUrl{"http://localhost:8080/", "localhost", 8080},
                      PassingUrl{"http://localhost/", "localhost", 80},
                      PassingUrl{"http://LocalHost:1/", "localhost", 1},
                      PassingUrl{"HTTP://10.1.2.3/x", "10.1.2.3", 80},
                      PassingUrl{"http://172.20.0.5:3866", "172.20.0.5", 3866},
                      PassingUrl{"http://172.5.0.1/", "172.5.0.1", 80},
                      PassingUrl{"http://172.255.255.255/", "172.255.255.255", 80},
                      PassingUrl{"http://192.168.1.20:3866/", "192.168.1.20", 3866},
                      PassingUrl{"http://127.255.0.9/", "127.255.0.9", 80},
                      PassingUrl{"http://127.1/", "127.0.0.1", 80},
                      PassingUrl{"http://0x7f.0.0.1/", "127.0.0.1", 80},
                      PassingUrl{"http://2130706433/", "127.0.0.1", 80},
                      PassingUrl{"http://017700000001/", "127.0.0.1", 80},
                      PassingUrl{"http://0177.0.0.1/", "127.0.0.1", 80},
                      PassingUrl{"http://10.258/", "10.0.1.2", 80},
                      PassingUrl{"http://192.168.257/", "192.168.1.1", 80},
                      PassingUrl{"http://%31%32%37.0.0.1/", "127.0.0.1", 80},
                      PassingUrl{"http://user:secret@127.0.0.1:3866/", "127.0.0.1", 3866},
                      PassingUrl{"http://evil.com@192.168.0.1/", "192.168.0.1", 80}));

class HostRuleFails : public ::testing::TestWithParam<const char*> {};

TEST_P(HostRuleFails, ForAnythingElse) { EXPECT_FALSE(judge_url(GetParam()).has_value()); }

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostRuleFails,
    ::testing::Values(
        "https://127.0.0.1:3866/", "ftp://127.0.0.1/", "ws://127.0.0.1/", "http://[::1]:3866/",
        "http://[::ffff:127.0.0.1]/", "http://example.com/", "http://8.8.8.8/",
        "http://192.169.0.1/", "http://11.0.0.1/", "http://128.0.0.1/", "http://0.0.0.0/",
        "http://255.255.255.255/", "http://localhost./", "http://localhost.evil.com/",
        "http://localhost.localdomain/", "http://sub.localhost/", "http://localhostx/",
        "http://192.168.1.20.example.com/", "http://127.0.0.1./", "http://127.0.0.1.evil.com/",
        "http://127..1/", "http://1.2.3.4.5/", "http://256.0.0.1/", "http://4294967296/",
        "http://0x100000000/", "http://0x/", "http://08.0.0.1/", "http://127.0.0.1@evil.com/",
        "http://127.0.0.1:80@evil.com/", "http://localhost@evil.com/",
        "http://127.0.0.1\\@evil.com/", "127.0.0.1:3866/api", "//127.0.0.1/", "http://",
        "http:///x", "", "not a url", "http://127.0.0.1:65536/", "http://127.0.0.1 /"));

// A NUL would cut the text where libcurl reads it; the rest would then never be judged.
TEST(HostRule, RefusesControlCharacters) {
  using namespace std::string_literals;
  for (const std::string& url : {"http://127.0.0.1\0.evil.example/"s, "http://127.0.0.1:3866/\0"s,
                                 "http://127.0.0.1/\r\nX: y"s, "http://127.0.0.1/a\tb"s,
                                 "http://127.0.0.1/\x7f"s, "http://127.0.0.1/\x01"s}) {
    EXPECT_FALSE(judge_url(url).has_value()) << ::testing::PrintToString(url);
  }
  EXPECT_TRUE(judge_url("http://127.0.0.1:3866/a%00b").has_value());
}

TEST(NumericIpv4, ReadsEverySpellingOfAnAddress) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"127.0.0.1", 0x7F000001},
      {"127.1", 0x7F000001},
      {"0x7f.0.0.1", 0x7F000001},
      {"0X7F.1", 0x7F000001},
      {"2130706433", 0x7F000001},
      {"017700000001", 0x7F000001},
      {"0", 0},
      {"0xffffffff", 0xFFFFFFFF},
      {"192.168.0x1.010", 0xC0A80108},
  };
  for (const auto& [text, address] : cases) {
    auto parsed = numeric_ipv4(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, address) << text;
  }
  for (const char* name :
       {"", "localhost", "1.2.3.4.5", "1..2", "1.2.3.", ".1.2.3", "0x", "09", "1.2.3.256",
        "1.16777216", "1.2.65536", "4294967296", "1e3", "-1", "+1", "1.2.3.4 "}) {
    EXPECT_FALSE(numeric_ipv4(name).has_value()) << name;
  }
}

TEST(HttpResultJson, HasExactlyTheFourMembers) {
  HttpResult result{404, false, R"({"error":"missing"})", true};
  EXPECT_EQ(to_json(result), json::parse(R"({"status": 404, "ok": false,
      "body": {"error": "missing"}, "raw": "{\"error\":\"missing\"}"})"));
  HttpResult empty{204, true, "", false};
  EXPECT_EQ(to_json(empty).dump(), R"({"body":null,"ok":true,"raw":"","status":204})");
}

// The text form is the same record, whatever the body holds.
TEST(HttpResultJson, TextIsTheSameRecord) {
  const std::pair<const char*, HttpResult> cases[] = {
      {"spaced-json", {200, true, " { \"a\" : [1, 2.5, \"\\u4e2d\"] }\n", true}},
      {"escapes", {200, true, "\"q\\\"b\\\\s\\n\"", true}},
      {"not-json", {500, false, "line\n\"quoted\"\t\\ \x01\x1f 中文 ✓", false}},
      {"empty", {204, true, "", false}},
  };
  for (const auto& [name, result] : cases) {
    EXPECT_EQ(json::parse(to_json_text(result)), to_json(result)) << name;
  }
}

}  // namespace
}  // namespace pellix
