// The page's way to the conversation archive (archive.h): commands beside `http_json` in the
// window's table. Portable: no window-system code, so they are tested without a display.
//
//   archive_start  {}                                   → {movedAside, working, path}
//   archive_save   {sessions, working?, aside?}         → {saved}
//   archive_load   {ids, last? (200; 0: all)}           → {sessions: [record + total]}
//   archive_list   {limit? (50, at most 200), before?}  → {sessions: [summary], next}
//   archive_export {}                                   → {sessions: [record + total]}
//   archive_search {query, limit? (50, at most 100)}    → {sessions: [found], searched}
//
// A record is {id, title, createdAt, updatedAt, meta, messages}; a summary {id, title,
// createdAt, updatedAt, count}; a cursor {updatedAt, id}. A session found is {id, title,
// updatedAt, total, titleHit (segments or null), hits: [{position, role, snippet (segments)}],
// more}, newest first, its hits in order, at most 20 of them (`more`: how many past those);
// segments are [{text, hit}], the text as it is, never markup; `searched` counts the sessions in
// the archive. A blank query finds nothing. A failure is one text of error_texts.h.
#pragma once

#include <cstddef>
#include <filesystem>

#include "commands.h"

namespace pellix {

// The most one save may carry, as JSON text.
inline constexpr std::size_t kMaxArchiveSaveBytes = std::size_t{32} << 20;
inline constexpr std::size_t kDefaultLoadLast = 200;
inline constexpr std::size_t kDefaultListLimit = 50;
inline constexpr std::size_t kMaxListLimit = 200;
inline constexpr std::size_t kDefaultSearchLimit = 50;
inline constexpr std::size_t kMaxSearchLimit = 100;

// Adds the archive's commands to `table`. Their work runs in order on one thread of their own,
// which opens the archive at `file` at the first command (and tries again at the next while it
// cannot); answers reach the main loop through `post`. The thread ends with the table, once the
// work already handed to it is done.
void add_archive_commands(CommandTable& table, std::filesystem::path file, MainLoopPost post);

}  // namespace pellix
