// The proxy command against a real HTTP server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "http_json.h"
#include "loopback_server.h"

namespace pellix {
namespace {

using nlohmann::json;
using testing::CapturedRequest;
using testing::LoopbackServer;
using testing::Reply;

const std::string kHostRefused = "仅允许访问本机或局域网Pellix服务";
const std::string kConnectFailed = "无法连接Pellix服务: ";

HttpJsonArgs call(std::string method, std::string url,
                  std::map<std::string, std::string> headers = {}, json body = nullptr,
                  std::uint64_t timeout_ms = 30000) {
  return HttpJsonArgs{std::move(method), std::move(url), std::move(headers), std::move(body),
                      timeout_ms};
}

// Answers by path; any other path gets a small JSON object.
class Exchange : public ::testing::Test {
 protected:
  std::map<std::string, Reply> replies;
  LoopbackServer server{[this](const CapturedRequest& request) {
    auto found = replies.find(request.target);
    return found != replies.end()
               ? found->second
               : Reply{.headers = {{"Content-Type", "application/json"}}, .body = R"({"ok":true})"};
  }};

  HttpResult result_of(const HttpJsonArgs& args) {
    auto outcome = perform_http_json(args);
    if (auto* error = std::get_if<std::string>(&outcome)) {
      ADD_FAILURE() << args.method << " " << args.url << " failed: " << *error;
      return {};
    }
    return std::get<HttpResult>(outcome);
  }

  std::string error_of(const HttpJsonArgs& args) {
    auto outcome = perform_http_json(args);
    if (auto* result = std::get_if<HttpResult>(&outcome)) {
      ADD_FAILURE() << args.url << " gave status " << result->status << " instead of an error";
      return {};
    }
    return std::get<std::string>(outcome);
  }

  CapturedRequest only_request() {
    auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? CapturedRequest{} : requests.front();
  }

  std::string port() const { return std::to_string(server.port()); }
};

TEST_F(Exchange, EveryAllowedSpellingOfThisComputerReachesTheServer) {
  const std::string urls[] = {
      "http://127.0.0.1:" + port() + "/a",
      "http://localhost:" + port() + "/a",
      "http://LOCALHOST:" + port() + "/a",
      "http://127.1:" + port() + "/a",
      "http://0x7f.0.0.1:" + port() + "/a",
      "http://2130706433:" + port() + "/a",
      "http://017700000001:" + port() + "/a",
      "http://user:secret@127.0.0.1:" + port() + "/a",
      "http://192.168.1.20@127.0.0.1:" + port() + "/a",
  };
  for (const auto& url : urls) {
    HttpResult result = result_of(call("GET", url));
    EXPECT_EQ(result.status, 200) << url;
    EXPECT_EQ(result.body(), json({{"ok", true}})) << url;
  }
  EXPECT_EQ(server.requests().size(), std::size(urls));
}

TEST_F(Exchange, RefusedHostsNeverConnect) {
  const std::string urls[] = {
      "https://127.0.0.1:" + port() + "/",
      "HTTPS://localhost:" + port() + "/",
      "ftp://127.0.0.1:" + port() + "/",
      "http://[::1]:" + port() + "/",
      "http://[::ffff:127.0.0.1]:" + port() + "/",
      "http://localhost.:" + port() + "/",
      "http://127.0.0.1.:" + port() + "/",
      "http://localhost.localdomain:" + port() + "/",
      "http://localhost.evil.com:" + port() + "/",
      "http://192.168.1.20.example.com:" + port() + "/",
      "http://127.0.0.1@evil.example:" + port() + "/",
      "http://192.169.0.1:" + port() + "/",
      "127.0.0.1:" + port() + "/",
      "not a url",
  };
  for (const auto& url : urls) EXPECT_EQ(error_of(call("GET", url)), kHostRefused) << url;

  // Connections are accepted in order: once this request is in, any earlier one would be too.
  result_of(call("GET", server.url("/after")));
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(only_request().target, "/after");
}

TEST_F(Exchange, SendsUrlsWithSpacesOrOtherScriptsEncoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/sessions?id=a%20b&x=%E4%B8%AD", "/api/sessions?id=a%20b&x=%E4%B8%AD"},
      {"/api/sessions?id=会话 1", "/api/sessions?id=%e4%bc%9a%e8%af%9d+1"},
      {"/文件/a b", "/%e6%96%87%e4%bb%b6/a%20b"},
      {"/page#section", "/page"},
  };
  for (const auto& [given, sent] : cases) {
    EXPECT_EQ(result_of(call("GET", server.url(given))).status, 200) << given;
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, sent);
  }
}

TEST_F(Exchange, MapsMethodsCaseSensitively) {
  const std::pair<const char*, const char*> cases[] = {
      {"POST", "POST"},   {"PUT", "PUT"},  {"PATCH", "PATCH"}, {"DELETE", "DELETE"},
      {"GET", "GET"},     {"post", "GET"}, {"Patch", "GET"},   {"HEAD", "GET"},
      {"OPTIONS", "GET"}, {"", "GET"},     {"TRACE", "GET"},   {" POST", "GET"},
  };
  for (const auto& [given, sent] : cases) {
    EXPECT_EQ(result_of(call(given, server.url("/m"))).status, 200) << given;
    // Each call has finished before the next starts: the newest request is this call's.
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, sent) << "method \"" << given << "\"";
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(Exchange, SendsOnlyTheCallersTextHeaders) {
  auto decoded =
      decode_http_json_args(json::parse(R"({"method": "GET", "url": ")" + server.url("/h") + R"(",
      "headers": {"Authorization": "Bearer token", "X-Count": 5, "X-Tab": "a\tb", "X-Empty": ""},
      "timeoutMs": 30000})"));
  ASSERT_TRUE(std::holds_alternative<HttpJsonArgs>(decoded));
  result_of(std::get<HttpJsonArgs>(decoded));
  CapturedRequest request = only_request();
  EXPECT_EQ(request.header("Authorization"), "Bearer token");
  EXPECT_EQ(request.header("X-Tab"), "a\tb");
  EXPECT_EQ(request.header("X-Empty"), "");
  EXPECT_FALSE(request.header("X-Count").has_value());
}

TEST_F(Exchange, NullOrListHeadersAddNothing) {
  for (const char* headers : {"null", "[]", R"(["X-A: b"])", "{}"}) {
    auto decoded =
        decode_http_json_args(json::parse(R"({"method": "GET", "url": ")" + server.url("/h") +
                                          R"(", "headers": )" + headers + R"(, "timeoutMs": 0})"));
    ASSERT_TRUE(std::holds_alternative<HttpJsonArgs>(decoded)) << headers;
    result_of(std::get<HttpJsonArgs>(decoded));
  }
  const std::set<std::string> plain = {"Host", "Accept"};
  for (const auto& request : server.requests()) {
    for (const auto& [name, value] : request.headers) {
      EXPECT_TRUE(plain.contains(name)) << name << ": " << value;
    }
  }
}

TEST_F(Exchange, HeadersThatCouldSplitTheRequestSendNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"X-Evil", "a\nInjected: 1"},
      {"X-Evil", "a\r\n\r\nGET /smuggled HTTP/1.1"},
      {"X-Evil", std::string("a\0b", 3)},
      {"X-Evil", "bell\x07"},
      {"X-Evil", "del\x7f"},
      {"Bad Name", "v"},
      {"Bad:Name", "v"},
      {"X-Evil\n", "v"},
      {"", "v"},
      {"Ключ", "v"},
  };
  for (const auto& [name, value] : cases) {
    std::string error = error_of(
        call("POST", server.url("/bad"), {{"Accept", "x"}, {name, value}}, json{{"a", 1}}));
    EXPECT_EQ(error.rfind(kConnectFailed, 0), 0u) << error;
    EXPECT_GT(error.size(), kConnectFailed.size()) << "no detail";
  }
  result_of(call("GET", server.url("/after")));
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(Exchange, HostRuleComesBeforeTheHeaderCheck) {
  EXPECT_EQ(error_of(call("GET", "https://127.0.0.1:" + port() + "/", {{"X", "a\nb"}})),
            kHostRefused);
}

struct BodyCase {
  const char* name;
  std::string method;
  json body;
  std::map<std::string, std::string> headers;
  std::string sent_body;
  std::optional<std::string> content_type;
};

TEST_F(Exchange, SendsBodiesAsCompactJson) {
  const BodyCase cases[] = {
      {"no-body", "POST", nullptr, {}, "", std::nullopt},
      {"no-body-get", "GET", nullptr, {}, "", std::nullopt},
      {"object",
       "POST",
       json::parse(R"({ "a" : [1, 2, {"b": null}] })"),
       {},
       R"({"a":[1,2,{"b":null}]})",
       "application/json"},
      {"text", "PUT", "hello", {}, R"("hello")", "application/json"},
      {"number", "PATCH", 42, {}, "42", "application/json"},
      {"unicode", "POST", json{{"q", "中文 ✓"}}, {}, R"({"q":"中文 ✓"})", "application/json"},
      {"get-with-body", "GET", json{{"a", 1}}, {}, R"({"a":1})", "application/json"},
      {"delete-with-body", "DELETE", json{{"id", "x"}}, {}, R"({"id":"x"})", "application/json"},
      {"callers-type",
       "POST",
       json{{"a", 1}},
       {{"content-type", "text/plain; charset=utf-8"}},
       R"({"a":1})",
       "text/plain; charset=utf-8"},
      {"callers-type-no-body",
       "POST",
       nullptr,
       {{"Content-Type", "application/x-ndjson"}},
       "",
       "application/x-ndjson"},
  };
  for (const auto& c : cases) {
    result_of(call(c.method, server.url(std::string("/") + c.name), c.headers, c.body));
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.target == std::string("/") + c.name;
    });
    ASSERT_NE(request, requests.end());
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->body, c.sent_body);
    EXPECT_EQ(request->header("Content-Type"), c.content_type);
    int content_types = 0;
    for (const auto& [name, value] : request->headers) {
      content_types += name.size() == 12 && strncasecmp(name.c_str(), "content-type", 12) == 0;
    }
    EXPECT_LE(content_types, 1);
  }
}

struct AnswerCase {
  const char* name;
  Reply reply;
  long status;
  bool ok;
  json body;
  std::string raw;
};

TEST_F(Exchange, ResolvesEveryStatusWithTheDecodedBody) {
  const AnswerCase cases[] = {
      {"json-404",
       {.status = 404,
        .reason = "Not Found",
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"error":"no such session"})"},
       404,
       false,
       json{{"error", "no such session"}},
       R"({"error":"no such session"})"},
      {"no-content", {.status = 204, .reason = "No Content"}, 204, true, nullptr, ""},
      {"plain-word",
       {.headers = {{"Content-Type", "text/plain"}}, .body = "pong"},
       200,
       true,
       nullptr,
       "pong"},
      {"json-500",
       {.status = 500, .reason = "Oops", .body = R"([1,"二"])"},
       500,
       false,
       json::parse(R"([1,"二"])"),
       R"([1,"二"])"},
      {"edge-299", {.status = 299, .body = "true"}, 299, true, true, "true"},
      {"edge-300", {.status = 300, .body = "null"}, 300, false, nullptr, "null"},
      {"edge-199-then",
       {.status = 200, .body = " {\"a\" : 1}\n"},
       200,
       true,
       json{{"a", 1}},
       " {\"a\" : 1}\n"},
      {"broken-json", {.body = R"({"a":)"}, 200, true, nullptr, R"({"a":)"},
      {"chunked",
       {.headers = {{"Content-Type", "application/json; charset=utf-8"}},
        .chunks = {R"({"parts":)", "[1,", "2]}"}},
       200,
       true,
       json{{"parts", {1, 2}}},
       R"({"parts":[1,2]})"},
      {"gbk",
       {.headers = {{"Content-Type", "text/plain; charset=GBK"}}, .body = "\xD6\xD0\xCE\xC4"},
       200,
       true,
       nullptr,
       "中文"},
      {"gbk-json",
       {.headers = {{"Content-Type", "application/json;charset=\"gb2312\""}},
        .body = "{\"msg\":\"\xC4\xE3\xBA\xC3\"}"},
       200,
       true,
       json{{"msg", "你好"}},
       R"({"msg":"你好"})"},
      {"latin-1",
       {.headers = {{"Content-Type", "text/plain; Charset=ISO-8859-1"}}, .body = "caf\xE9"},
       200,
       true,
       nullptr,
       "café"},
      {"invalid-utf8",
       {.headers = {{"Content-Type", "text/plain"}},
        .body = "a\xFF"
                "b\xC3"},
       200,
       true,
       nullptr,
       "a\uFFFDb\uFFFD"},
      {"invalid-utf8-json",
       {.body = "{\"k\":\"\xE4\xB8\"}"},
       200,
       true,
       json{{"k", "\uFFFD"}},
       "{\"k\":\"\uFFFD\"}"},
      {"surrogate-bytes", {.body = "\xED\xA0\x80x"}, 200, true, nullptr, "\uFFFD\uFFFD\uFFFDx"},
      {"unknown-charset",
       {.headers = {{"Content-Type", "text/plain; charset=x-no-such"}}, .body = "ok\xFF"},
       200,
       true,
       nullptr,
       "ok\uFFFD"},
      {"redirect",
       {.status = 302,
        .reason = "Found",
        .headers = {{"Location", "/elsewhere"}},
        .body = R"({"moved":true})"},
       302,
       false,
       json{{"moved", true}},
       R"({"moved":true})"},
  };
  for (const auto& c : cases) replies[std::string("/") + c.name] = c.reply;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult result = result_of(call("GET", server.url(std::string("/") + c.name)));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.body(), c.body);
    EXPECT_EQ(result.raw, c.raw);
  }
  // The redirect was returned, not followed.
  for (const auto& request : server.requests()) EXPECT_NE(request.target, "/elsewhere");
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

// An answer that stops short is a failure with the client's description, never an empty result.
TEST_F(Exchange, AnAnswerCutShortIsAConnectFailure) {
  const std::string long_body = R"({"long":")" + std::string(5000, 'x') + R"("})";
  const std::pair<const char*, Reply> cases[] = {
      {"/head-cut", {.headers = {{"Content-Type", "application/json"}}, .head_cut_after = 30}},
      {"/head-cut-after-status", {.body = "{}", .head_cut_after = 17}},
      {"/body-cut",
       {.headers = {{"Content-Type", "application/json"}}, .body = long_body, .cut_after = 100}},
      {"/chunked-cut",
       {.status = 201, .chunks = {R"({"a":)", std::string(3000, ' '), "1}"}, .cut_after = 1000}},
  };
  for (const auto& [path, reply] : cases) replies[path] = reply;
  for (const auto& [path, reply] : cases) {
    const std::string error = error_of(call("GET", server.url(path)));
    EXPECT_EQ(error.rfind(kConnectFailed, 0), 0u) << path << ": " << error;
    EXPECT_GT(error.size(), kConnectFailed.size()) << path << ": no detail";
  }
}

TEST_F(Exchange, ABodyThatOutlastsTheLimitIsAConnectFailure) {
  // The head comes at once; the body would take six seconds against a two-second limit.
  replies["/slow-body"] = {.status = 404,
                           .chunks = {"{", "\"a\"", ":", "1}"},
                           .chunk_delay = std::chrono::milliseconds(1500)};
  const std::string error = error_of(call("GET", server.url("/slow-body"), {}, nullptr, 2000));
  EXPECT_EQ(error.rfind(kConnectFailed, 0), 0u) << error;
  EXPECT_NE(error.find("Timeout"), std::string::npos) << error;
}

// A body nested deeper than the limit cannot be parsed; its text is still handed back.
TEST_F(Exchange, NestingDeeperThanTheLimitCannotBeParsed) {
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
  };
  const std::string in_text = "[\"" + std::string(100000, '[') + "\"]";
  const std::pair<const char*, std::string> too_deep[] = {
      {"/arrays-257", arrays(kMaxJsonDepth + 1)},
      {"/objects-257", objects(kMaxJsonDepth + 1)},
      {"/arrays-100000", arrays(100000)},
      {"/unclosed-100000", std::string(100000, '[')},
  };
  for (const auto& [path, body] : too_deep) replies[path] = {.body = body};
  for (const auto& [path, body] : too_deep) {
    const HttpResult result = result_of(call("GET", server.url(path)));
    EXPECT_EQ(result.status, 200) << path;
    EXPECT_TRUE(result.body().is_null()) << path;
    EXPECT_EQ(result.raw, body) << path;
  }
  const std::pair<const char*, std::string> within[] = {
      {"/arrays-256", arrays(kMaxJsonDepth)},
      {"/objects-256", objects(kMaxJsonDepth)},
      {"/brackets-in-text", in_text},
  };
  for (const auto& [path, body] : within) replies[path] = {.body = body};
  for (const auto& [path, body] : within) {
    const HttpResult result = result_of(call("GET", server.url(path)));
    EXPECT_EQ(result.body(), json::parse(body)) << path;
  }
}

// An answer without end, or one announcing more than the limit, fails and names the limit.
TEST_F(Exchange, AnAnswerPastTheSizeLimitFailsNamingTheLimit) {
  replies["/endless"] = {.endless_chunk = std::string(1 << 20, ' ')};
  replies["/announced"] = {.body = "{}", .announced_length = kMaxAnswerBytes + 1};
  for (const char* path : {"/endless", "/announced"}) {
    const std::string error = error_of(call("GET", server.url(path), {}, nullptr, 300000));
    EXPECT_EQ(error.rfind(kConnectFailed, 0), 0u) << path << ": " << error;
    EXPECT_NE(error.find(std::to_string(kMaxAnswerBytes >> 20) + " MiB"), std::string::npos)
        << path << ": " << error;
  }
}

TEST_F(Exchange, AHeadThatNeverComesEndsAtTheOneSecondLimit) {
  replies["/silent"] = {.never_answer = true};
  for (std::uint64_t timeout : {0u, 500u}) {
    auto started = std::chrono::steady_clock::now();
    std::string error = error_of(call("GET", server.url("/silent"), {}, nullptr, timeout));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(error.rfind(kConnectFailed, 0), 0u) << error;
    EXPECT_NE(error.find("Timeout"), std::string::npos) << error;
    EXPECT_LT(took, std::chrono::seconds(20)) << "the limit was not applied";
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Exchange, ALongLimitOutlastsALateHead) {
  replies["/late"] = {.body = R"({"late":true})", .head_delay = std::chrono::milliseconds(1500)};
  // Never before 1.5 s: past the one-second floor, well within two minutes.
  std::string error = error_of(call("GET", server.url("/late"), {}, nullptr, 500));
  EXPECT_EQ(error.rfind(kConnectFailed, 0), 0u) << error;
  // Limits past what 32 bits hold must not wrap round to a short one.
  for (std::uint64_t timeout : {std::uint64_t{120000}, std::uint64_t{4294968296},
                                std::numeric_limits<std::uint64_t>::max()}) {
    HttpResult result = result_of(call("GET", server.url("/late"), {}, nullptr, timeout));
    EXPECT_EQ(result.body(), json({{"late", true}})) << timeout;
  }
}

TEST(ExchangeWithoutServer, NothingListeningIsAConnectFailure) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);  // bound once, nobody listens there now
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/health";
  auto outcome = perform_http_json(call("GET", url));
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  const auto& error = std::get<std::string>(outcome);
  EXPECT_EQ(error.rfind(kConnectFailed, 0), 0u) << error;
  EXPECT_NE(error.find("connect"), std::string::npos) << error;
}

// Proxy settings in the environment must not carry a request past the host rule.
TEST_F(Exchange, IgnoresProxiesFromTheEnvironment) {
  LoopbackServer proxy([](const CapturedRequest&) { return Reply{.status = 502}; });
  const std::string proxy_url = proxy.url("");
  const char* names[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, proxy_url.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  HttpResult direct = result_of(call("GET", server.url("/direct")));
  HttpResult by_name = result_of(call("GET", "http://localhost:" + port() + "/by-name"));
  for (const char* name : names) unsetenv(name);
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(by_name.status, 200);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(proxy.connections(), 0u);
}

}  // namespace
}  // namespace pellix
