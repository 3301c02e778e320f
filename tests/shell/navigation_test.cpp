/*
 * Checks the rules that decide where an address may go and what a download is called. Each test
 * runs a table of inputs against one function and prints the failing input, so a new rule is
 * mostly a new row. The navigation tests go from recognising the shell's own pages, through the
 * verdict on a navigation, to the filter on addresses handed to the outside. The download tests
 * first clean a suggested name and then find a free path for it.
 */
#include "navigation.h"

#include <gtest/gtest.h>

#include <set>

namespace pellix {
namespace {

// The origin must match exactly: a longer host, a port or a missing slash after the host
// disqualifies it. Under the right origin just the "/_service/" prefix is excluded, so "/_service"
// and "/_services/x" still count as pages.
TEST(Navigation, OwnPagesAreThoseOfTheShellsOrigin) {
  const struct {
    const char* uri;
    bool own;
  } cases[] = {
      {"pellix://localhost/index.html", true},
      {"pellix://localhost/index.html?mock=1#top", true},
      {"pellix://localhost/", true},
      {"pellix://localhost/_service/k/http%3A%2F%2F127.0.0.1%3A3866%2F", false},
      {"pellix://localhost/_service/", false},
      {"pellix://localhost/_service", true},
      {"pellix://localhost/_services/x", true},
      {"pellix://localhost", false},
      {"pellix://localhost.example/index.html", false},
      {"pellix://localhost:8080/index.html", false},
      {"pellix://other/index.html", false},
      {"http://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
  // The leading slash is optional in the argument; both forms yield one slash after the host.
  EXPECT_EQ(own_page_uri("/index.html"), "pellix://localhost/index.html");
  EXPECT_EQ(own_page_uri("main.js"), "pellix://localhost/main.js");
}

// Web and mail addresses need a user gesture: the same mailto address is opened with one and
// refused without. For the refused schemes a gesture changes nothing. A blob address is judged by
// the origin inside it, and schemes match in either case.
TEST(Navigation, OnlyOwnPagesStayInTheWindow) {
  const struct {
    const char* uri;
    bool gesture;
    Navigation verdict;
  } cases[] = {
      {"pellix://localhost/index.html", false, Navigation::allow},
      {"about:blank", false, Navigation::allow},
      {"blob:pellix://localhost/0b6c7a", true, Navigation::allow},
      {"http://127.0.0.1:3866/download.html", true, Navigation::open_externally},
      {"HTTPS://example.com/", true, Navigation::open_externally},
      {"mailto:team@example.com", true, Navigation::open_externally},
      {"MAILTO:team@example.com?subject=hi", true, Navigation::open_externally},
      {"mailto:team@example.com", false, Navigation::refuse},
      {"http://127.0.0.1:3866/download.html", false, Navigation::refuse},
      {"blob:http://127.0.0.1:3866/0b6c7a", true, Navigation::refuse},
      {"data:text/html,<p>hi</p>", true, Navigation::refuse},
      {"file:///etc/passwd", true, Navigation::refuse},
      {"javascript:alert(1)", true, Navigation::refuse},
      {"pellix://elsewhere/index.html", true, Navigation::refuse},
      // The passthrough's answers are never documents, whoever asks.
      {"pellix://localhost/_service/k/http%3A%2F%2F127.0.0.1%3A3866%2F", false, Navigation::refuse},
      {"pellix://localhost/_service/k/http%3A%2F%2F127.0.0.1%3A3866%2F", true, Navigation::refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_navigation(c.uri, c.gesture), c.verdict) << c.uri << " gesture " << c.gesture;
  }
}

// A permitted scheme is not enough: a space or line break anywhere refuses the address, as in the
// mailto row that tries to add a second header line.
TEST(Navigation, OnlyWebAndMailAddressesAreOpenedForTheUser) {
  const struct {
    const char* uri;
    bool opened;
  } cases[] = {
      {"https://example.com/a?b=c", true},
      {"HTTP://192.168.1.1/apply.cgi", true},
      {"mailto:team@example.com?subject=x", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"pellix://localhost/index.html", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"mailto:a@b.c\r\nbcc:x@y.z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto address = address_to_open(c.uri);
    EXPECT_EQ(address.has_value(), c.opened) << c.uri;
    // An accepted address must come back unchanged, upper-case scheme included. The check skips
    // refused addresses, which have no value to read.
    if (address) EXPECT_EQ(*address, c.uri);
  }
}

// Both slash kinds separate segments, and leading dots, outer spaces and line breaks are dropped.
// "../../.bashrc" thus becomes "bashrc", while ".." and "/" leave nothing and fall back to
// "download".
TEST(Downloads, FileNamesKeepOnlyTheLastSegment) {
  const struct {
    const char* suggested;
    const char* name;
  } cases[] = {
      {"会话导出.md", "会话导出.md"},
      {"notes.md", "notes.md"},
      {"../../.bashrc", "bashrc"},
      {"dir/sub\\evil.sh", "evil.sh"},
      {"  spaced name.md  ", "spaced name.md"},
      {"line\nbreak.md", "linebreak.md"},
      {"", "download"},
      {"..", "download"},
      {"/", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.suggested), c.name) << c.suggested;
}

// The number goes before the last extension, so "a.tar.gz" becomes "a.tar (1).gz", and it rises
// until a path is free. A taken "notes (1).md" does not matter while "notes.md" itself is free.
TEST(Downloads, NamesNeverOverwrite) {
  const struct {
    const char* name;
    std::set<std::string> taken;
    const char* chosen;
  } cases[] = {
      {"notes.md", {}, "/d/notes.md"},
      {"notes.md", {"/d/notes.md"}, "/d/notes (1).md"},
      {"notes.md", {"/d/notes.md", "/d/notes (1).md"}, "/d/notes (2).md"},
      {"notes.md", {"/d/notes (1).md"}, "/d/notes.md"},
      {"README", {"/d/README"}, "/d/README (1)"},
      {"a.tar.gz", {"/d/a.tar.gz"}, "/d/a.tar (1).gz"},
  };
  for (const auto& c : cases) {
    // The callback answers from the row's set, so the outcome does not depend on which files exist
    // on the machine.
    const auto path = unique_download_path(
        "/d", c.name, [&](const std::filesystem::path& p) { return c.taken.contains(p.string()); });
    EXPECT_EQ(path, c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace pellix
