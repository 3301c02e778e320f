#include "access_key.h"

#include <random>

namespace pellix {

std::string new_access_key() {
  // libstdc++ reads the operating system's random source (getrandom, /dev/urandom or the
  // processor's generator), never a seeded engine.
  std::random_device source;
  constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 4; ++i) {
    const auto word = static_cast<std::uint32_t>(source());
    for (int shift = 28; shift >= 0; shift -= 4) key += kDigits[(word >> shift) & 0xF];
  }
  return key;
}

bool same_key(std::string_view given, std::string_view key) {
  if (given.size() != key.size() || key.empty()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < key.size(); ++i) difference |= given[i] ^ key[i];
  return difference == 0;
}

}  // namespace pellix
