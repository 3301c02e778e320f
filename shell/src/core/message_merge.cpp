/*
 * Finds how many archived messages stay in front of a newly sent list, comparing 64-bit keys only.
 * kept_before first seeks an archived tail that the sent list begins with, then falls back to the
 * best matching run.
 */
#include "message_merge.h"

#include <algorithm>
#include <cassert>
#include <string>

namespace pellix {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t add_to_hash(std::uint64_t hash, std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be sign-extended where char is signed, giving
    // other hashes there.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

}  // namespace

std::uint64_t text_hash(std::string_view text) { return add_to_hash(kFnvOffset, text); }

std::uint64_t message_key(std::string_view role, std::string_view content) {
  // The role's length goes first, so ("ab", "c") and ("a", "bc") differ.
  std::uint64_t hash = add_to_hash(kFnvOffset, std::to_string(role.size()) + ":");
  return add_to_hash(add_to_hash(hash, role), content);
}

std::optional<std::size_t> tail_overlap(std::span<const std::uint64_t> archived_tail,
                                        std::size_t tail_start,
                                        std::span<const std::uint64_t> sent) {
  const std::size_t archived_count = tail_start + archived_tail.size();
  // A longer tail cannot be the head of sent: 10 archived and 3 sent start at 7. This also keeps
  // std::equal within sent.
  const std::size_t first = archived_count > sent.size() ? archived_count - sent.size() : 0;
  assert(tail_start <= first);
  for (std::size_t p = first; p < archived_count; ++p) {
    const auto overlap = archived_tail.subspan(p - tail_start);
    if (std::equal(overlap.begin(), overlap.end(), sent.begin())) return p;
  }
  return std::nullopt;
}

std::size_t anchor(std::span<const std::uint64_t> archived, std::span<const std::uint64_t> sent) {
  std::size_t best_start = 0;
  std::size_t best_run = 0;
  for (std::size_t p = 0; p < archived.size(); ++p) {
    const auto rest = archived.subspan(p);
    const auto limit = std::min(rest.size(), sent.size());
    const auto run = static_cast<std::size_t>(
        std::mismatch(rest.begin(), rest.begin() + limit, sent.begin()).first - rest.begin());
    // The >= lets the later of equal runs win: archived A B A C with sent A D gives 2.
    if (run > 0 && run >= best_run) {
      best_start = p;
      best_run = run;
    }
  }
  return best_start;
}

std::optional<std::size_t> kept_before(std::span<const std::uint64_t> archived,
                                       std::span<const std::uint64_t> sent) {
  // An empty list would otherwise reach anchor, whose 0 keeps nothing archived.
  if (sent.empty()) return std::nullopt;
  if (const auto p = tail_overlap(archived, 0, sent)) return p;
  return anchor(archived, sent);
}

}  // namespace pellix
