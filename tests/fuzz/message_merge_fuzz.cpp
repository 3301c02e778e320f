// How a saved message list joins the archived one. The input is "archived|sent|tail|role|content":
// each byte of the first two fields is one message (its letter is the content, its low bit picks
// the role), so that short texts write lists that share runs; tail is where the archive starts
// reading the archived list; role and content are hashed as one message's key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message_merge.h"
#include "require.h"

using pellix::fuzz::require;

namespace {

std::vector<std::uint64_t> keys(std::string_view letters) {
  std::vector<std::uint64_t> list;
  for (const char c : letters) {
    list.push_back(pellix::message_key(c & 1 ? "assistant" : "user", std::string_view(&c, 1)));
  }
  return list;
}

// The next field up to '|'; the last takes the rest.
std::string_view field(std::string_view& input, bool last = false) {
  const std::size_t bar = last ? std::string_view::npos : input.find('|');
  const std::string_view taken = input.substr(0, bar);
  input.remove_prefix(bar == std::string_view::npos ? input.size() : bar + 1);
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::uint64_t> archived = keys(field(input));
  const std::vector<std::uint64_t> sent = keys(field(input));
  const std::size_t tail_pick = field(input).size();
  const std::string role(field(input));
  const std::string content(field(input, true));

  // The role's length keeps the boundary between role and content.
  if (!content.empty()) {
    require(pellix::message_key(role + content.front(), content.substr(1)) !=
                pellix::message_key(role, content),
            "role and content do not run into each other");
  }

  const auto kept = pellix::kept_before(archived, sent);
  if (sent.empty()) {
    require(!kept, "an empty save keeps the archived list");
    return 0;
  }
  require(kept && *kept <= archived.size(), "the merge keeps part of the archived list");
  const std::size_t p = *kept;
  if (const auto overlap = pellix::tail_overlap(archived, 0, sent)) {
    require(*overlap == p, "the tail rule goes first");
    require(std::equal(archived.begin() + std::ptrdiff_t(p), archived.end(), sent.begin()),
            "the archived list from p on is the head of the sent list");
  } else {
    require(p == pellix::anchor(archived, sent), "otherwise the anchor rule");
    const bool found = std::find(archived.begin(), archived.end(), sent[0]) != archived.end();
    require(found ? archived[p] == sent[0] : p == 0,
            "the anchor is where the sent list's head starts, or 0 for a new branch");
  }

  // The archive reads only the tail that can overlap: it must find what the whole list finds.
  const std::size_t first = archived.size() > sent.size() ? archived.size() - sent.size() : 0;
  const std::size_t tail_start = std::min(tail_pick, first);
  const std::span<const std::uint64_t> whole(archived);
  require(pellix::tail_overlap(whole.subspan(tail_start), tail_start, sent) ==
              pellix::tail_overlap(whole, 0, sent),
          "the tail alone finds the same overlap");
  return 0;
}
