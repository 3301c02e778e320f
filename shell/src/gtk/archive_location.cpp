#include <glib.h>

#include <filesystem>

#include "shell.h"

namespace pellix {

// Beside the web view's page storage: under the window's scratch data folder when it has one,
// otherwise in the program's own folder of the user's data folder (named by the program's name,
// as the web view's storage is).
std::filesystem::path archive_file(const ShellOptions& options) {
  const std::filesystem::path base =
      options.data_folder.empty()
          ? std::filesystem::path(g_get_user_data_dir()) / (g_get_prgname() ? g_get_prgname() : "")
          : std::filesystem::path(options.data_folder) / "data";
  return base / "archive" / "conversations.sqlite3";
}

}  // namespace pellix
