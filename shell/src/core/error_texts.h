// Every error text the page can see from the shell, in one place. Request failures carry the
// HTTP client's own description after the colon.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellix::error_texts {

inline constexpr std::string_view kHostRefused = "仅允许访问本机或局域网Pellix服务";
inline constexpr std::string_view kBuildFailed = "构建 HTTP 客户端失败: ";
inline constexpr std::string_view kConnectFailed = "无法连接Pellix服务: ";
inline constexpr std::string_view kWorkerFailed = "请求执行异常: ";

// The bridge's own texts.
inline constexpr std::string_view kInvalidCall = "无效的命令调用";
inline constexpr std::string_view kNoAnswer = "请求执行异常: 命令没有作答";
inline constexpr std::string_view kUnreadableRecord = "请求执行异常: 结果无法交给页面";

inline std::string with_detail(std::string_view text, std::string_view detail) {
  return std::string(text).append(detail);
}

inline std::string unknown_command(std::string_view name) {
  return with_detail("未知命令: ", name);
}

inline std::string answer_too_large(std::size_t limit_mib) {
  return "服务应答超过 " + std::to_string(limit_mib) + " MiB 上限";
}

inline std::string request_too_large(std::size_t limit_mib) {
  return "请求体超过 " + std::to_string(limit_mib) + " MiB 上限";
}

// The conversation archive's texts: what did not happen, then why. The page shows each kind once.
inline constexpr std::string_view kArchiveNotSaved = "会话存档未写入: ";
inline constexpr std::string_view kArchiveNotRead = "会话存档读取失败: ";
inline constexpr std::string_view kDiskFull = "磁盘已满";
inline constexpr std::string_view kDataFolderNotWritable = "数据目录不可写";
inline constexpr std::string_view kArchiveFromNewerBuild = "存档由更新版本的程序写入";
inline constexpr std::string_view kArchiveNotUsable = "新建的存档无法使用";

inline std::string archive_save_too_large(std::size_t limit_mib) {
  return with_detail(kArchiveNotSaved, "单次保存超过 " + std::to_string(limit_mib) + " MiB");
}

// The bridge's argument errors for `http_json`.
inline std::string not_an_object() {
  return "invalid args for command `http_json`: expected an object";
}

inline std::string missing_key(std::string_view key) {
  return "command `http_json` missing required key `" + std::string(key) + "`";
}

inline std::string wrong_type(std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `http_json`: expected " +
         std::string(expected);
}

}  // namespace pellix::error_texts
