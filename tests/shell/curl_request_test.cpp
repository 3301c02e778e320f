// The libcurl set-up every request of the shell gets, against a real HTTP server on loopback.
#include "curl_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "curl_handles.h"
#include "loopback_server.h"

namespace pellix {
namespace {

using testing::CapturedRequest;
using testing::LoopbackServer;
using testing::Reply;

std::size_t ignore_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// A large body goes out with exactly the headers given: an empty value stays an empty value, a
// withheld header of libcurl's own is not sent, and no "Expect: 100-continue" holds the body back
// until the service answers it.
TEST(CurlRequest, SendsTheGivenHeadersAndNoneOfLibcurlsOwn) {
  LoopbackServer server([](const CapturedRequest&) { return Reply{.body = "{}"}; });
  auto opened = open_curl_request(server.url("/upload"), {{"X-Empty", ""}, {"X-Page", "1"}},
                                  {"Content-Type"});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<CurlRequest>>(opened))
      << std::get<std::string>(opened);
  CURL* easy = std::get<std::unique_ptr<CurlRequest>>(opened)->easy.get();
  const std::string body(std::size_t{2} << 20, 'b');
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ignore_body);
  ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Empty"), "");
  EXPECT_EQ(requests[0].header("X-Page"), "1");
  EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[0].body.size(), body.size());
}

}  // namespace
}  // namespace pellix
