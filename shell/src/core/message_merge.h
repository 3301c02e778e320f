// How a session's sent messages join the archived ones, so that a save never shortens what the
// archive holds by accident. Messages are compared by a key of their role and content: the page
// may change a message's other fields, but it is the same message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pellix {

// A stable 64-bit hash (FNV-1a): the archive stores it, so it must never change between builds.
std::uint64_t text_hash(std::string_view text);

// The comparison key of a message: its role and its content.
std::uint64_t message_key(std::string_view role, std::string_view content);

// The merged list is always archived[0..p) followed by every sent message; these give p.

// The page sent a window of the archived tail, maybe with new messages after it: the smallest p
// at which the archived list from p on (at least one message) is the head of the sent list.
// `archived_tail` holds the archived keys from `tail_start` on, out of `archived_count` in all;
// tail_start may be no later than archived_count − sent.size() (or 0).
std::optional<std::size_t> tail_overlap(std::span<const std::uint64_t> archived_tail,
                                        std::size_t tail_start,
                                        std::span<const std::uint64_t> sent);

// The page replaced the tail (an edited message, a regenerated reply): p is where the longest
// run of the sent list's head starts in the archived list, the latest of equally long runs; 0
// when the sent list's first message is nowhere in it (the sent list is a new branch).
std::size_t anchor(std::span<const std::uint64_t> archived, std::span<const std::uint64_t> sent);

// Both rules in order over the whole archived list. An empty sent list keeps the archived list:
// nullopt.
std::optional<std::size_t> kept_before(std::span<const std::uint64_t> archived,
                                       std::span<const std::uint64_t> sent);

}  // namespace pellix
