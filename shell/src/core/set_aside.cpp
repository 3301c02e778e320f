/*
 * Moves a file and its companions to an unused name in the same folder. All the target names are
 * probed before the first rename, because a POSIX rename silently replaces an existing file.
 * Companions then take the main file's new name plus their own suffix, so the set stays together.
 */
#include "set_aside.h"

#include <ctime>

namespace pellix {
namespace {

namespace fs = std::filesystem;

std::string local_stamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return stamp;
}

// The suffix goes after the extension: data.db with -wal gives data.db-wal.
fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  return file.parent_path() / (file.filename().string() + std::string(suffix));
}

bool name_taken(const fs::path& candidate, std::span<const std::string_view> companion_suffixes) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link also counts as taken.
  if (fs::exists(fs::symlink_status(candidate, error))) return true;
  for (const auto suffix : companion_suffixes) {
    if (fs::exists(fs::symlink_status(with_suffix(candidate, suffix), error))) return true;
  }
  return false;
}

fs::path free_name(const fs::path& file, std::span<const std::string_view> companion_suffixes,
                   std::chrono::system_clock::time_point when) {
  const std::string base = file.stem().string() + ".damaged-" + local_stamp(when);
  const std::string extension = file.extension().string();
  fs::path candidate = file.parent_path() / (base + extension);
  // If data.damaged-20250102-030405.db or one of its companions exists, the next try is
  // data.damaged-20250102-030405-2.db.
  for (int n = 2; name_taken(candidate, companion_suffixes); ++n) {
    candidate = file.parent_path() / (base + "-" + std::to_string(n) + extension);
  }
  return candidate;
}

}  // namespace

std::string set_aside(const fs::path& file, std::span<const std::string_view> companion_suffixes,
                      std::chrono::system_clock::time_point when) {
  const fs::path target = free_name(file, companion_suffixes, when);
  fs::rename(file, target);
  for (const auto suffix : companion_suffixes) {
    const fs::path companion = with_suffix(file, suffix);
    std::error_code error;
    if (fs::exists(fs::symlink_status(companion, error))) {
      fs::rename(companion, with_suffix(target, suffix));
    }
  }
  return target.filename().string();
}

}  // namespace pellix
