#include "http_json.h"

#include <gtest/gtest.h>

#include <string>

namespace pellix {
namespace {

using nlohmann::json;

TEST(DecodeHttpJsonArgs, ReadsAFullRecord) {
  auto decoded = decode_http_json_args(json::parse(
      R"({"method":"POST","url":"http://127.0.0.1:3866/api/chat","headers":{"A":"b","n":1},"body":{"x":1},"timeoutMs":30000})"));
  ASSERT_TRUE(std::holds_alternative<HttpJsonArgs>(decoded));
  const auto& args = std::get<HttpJsonArgs>(decoded);
  EXPECT_EQ(args.method, "POST");
  EXPECT_EQ(args.url, "http://127.0.0.1:3866/api/chat");
  EXPECT_EQ(args.headers, (std::map<std::string, std::string>{{"A", "b"}}));
  EXPECT_EQ(args.body, json({{"x", 1}}));
  EXPECT_EQ(args.timeout_ms, 30000u);
}

}  // namespace
}  // namespace pellix
