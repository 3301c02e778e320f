// How the proxy command reads an answer into the record the page receives.
#include "http_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace pellix {
namespace {

using namespace std::string_literals;
using nlohmann::json;

struct BodyCase {
  const char* name;
  std::string body;
  bool is_json;
};

// The body counts as JSON only when all of it is, and the record's text is then the record.
TEST(AnswerResult, TakesTheBodyAsJsonOnlyWhenAllOfItIs) {
  const BodyCase cases[] = {
      {"object", R"({"a":[1,2]})", true},
      {"spaced", " [1] \n", true},
      {"empty", "", false},
      {"text", "pong", false},
      {"two-values", "[1] [2]", false},
      {"nul-after-value", "{\"a\":1}\0junk"s, false},
      {"nul-after-string", "\"q\"\0\0\0\xEF\xBF\xBD"s, false},
      {"nul-alone", "\0"s, false},
      {"nul-in-string", "\"a\0b\""s, false},
      {"deep", std::string(300, '[') + std::string(300, ']'), false},
  };
  for (const auto& c : cases) {
    AnswerExchange exchange;
    exchange.body = c.body;
    const HttpResult result = answer_result(std::move(exchange), 200);
    EXPECT_EQ(result.raw_is_json, c.is_json) << c.name;
    EXPECT_EQ(result.raw, c.body) << c.name;
    ASSERT_TRUE(json::accept(to_json_text(result))) << c.name;
    EXPECT_EQ(json::parse(to_json_text(result)), to_json(result)) << c.name;
  }
}

}  // namespace
}  // namespace pellix
