// Service addresses as the page writes them, read back.
#include "service_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace pellix {
namespace {

// Both parts go in as they are, so the caller must percent-encode the address first. This also
// lets a test build a URI with an empty key.
std::string service_uri(std::string_view key, std::string_view encoded) {
  return "pellix://localhost/_service/" + std::string(key) + "/" + std::string(encoded);
}

TEST(ServicePath, NamesTheEncodedServiceAddressUnderItsKey) {
  const std::string uri = service_uri("k1", "http%3A%2F%2F10.0.0.2%3A3866%2Fapi%2Fx%3Fa%3D1");
  EXPECT_EQ(service_address_of(uri), "http://10.0.0.2:3866/api/x?a=1");
  EXPECT_TRUE(service_key_matches(uri, "k1"));
  EXPECT_EQ(service_path_prefix("k1"), "pellix://localhost/_service/k1/");
  // The key must fill its whole path part and be followed by a slash: "k10" does not pass for
  // "k1", nor does a URI that ends right after "k1". An empty key matches nothing, even where the
  // URI's key is empty too.
  const struct {
    std::string uri;
    const char* key;
  } other_keys[] = {
      {uri, "k2"},
      {uri, ""},
      {service_uri("", "http%3A%2F%2F10.0.0.2%2F"), ""},
      {"pellix://localhost/_service/http%3A%2F%2F10.0.0.2%2F", "k1"},
      {"pellix://localhost/_service/k1", "k1"},
      {"pellix://localhost/_service/k10/x", "k1"},
      {"pellix://localhost.example/_service/k1/x", "k1"},
  };
  for (const auto& c : other_keys) EXPECT_FALSE(service_key_matches(c.uri, c.key)) << c.uri;
  // An address is refused for a bad escape such as %zz and for a bare slash within it; its own
  // slashes must come as %2F.
  for (const char* broken :
       {"pellix://localhost/_service/k1/broken%zz", "pellix://localhost/_service/k1/a/b",
        "pellix://localhost/index.html", "pellix://localhost/_service/k1",
        "pellix://localhost.example/_service/k1/x"}) {
    EXPECT_EQ(service_address_of(broken), std::nullopt) << broken;
  }
}

// A NUL would cut the address where libcurl reads it; no control character is ever sent on.
TEST(ServicePath, RefusesDecodedAddressesWithControlCharacters) {
  for (const char* encoded :
       {"http%3A%2F%2F127.0.0.1%00.evil.example%2F", "http%3A%2F%2F127.0.0.1%2F%0D%0AX%3A%201",
        "http%3A%2F%2F127.0.0.1%2F%09", "http%3A%2F%2F127.0.0.1%2F%7F",
        "%01http%3A%2F%2F127.0.0.1"}) {
    EXPECT_EQ(service_address_of(service_uri("k", encoded)), std::nullopt) << encoded;
  }
  // Decoding happens once: %25 becomes "%", leaving the plain text "%00" and no NUL, so the
  // address is accepted.
  EXPECT_EQ(service_address_of(service_uri("k", "http%3A%2F%2F127.0.0.1%2Fa%2500b")),
            "http://127.0.0.1/a%00b");
}

}  // namespace
}  // namespace pellix
