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

// A link the page asks the desktop to open.
inline constexpr std::string_view kNotOpenable = "无法打开链接: 仅允许 http、https 与 mailto 地址";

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

// The archive commands' argument errors: "<what> 须为<expected>" after kArchiveNotSaved or
// kArchiveNotRead, e.g. "会话存档未写入: 会话 s-1 的 messages 须为列表".
inline constexpr std::string_view kExpectObject = "对象";
inline constexpr std::string_view kExpectList = "列表";
inline constexpr std::string_view kExpectText = "文本";
inline constexpr std::string_view kExpectTextList = "文本列表";
inline constexpr std::string_view kExpectId = "非空文本";
inline constexpr std::string_view kExpectObjectOrNull = "对象或 null";
inline constexpr std::string_view kExpectAside = "带文本 key 与 text 的对象";
inline constexpr std::string_view kExpectCount = "非负整数";
inline constexpr std::string_view kExpectPositiveCount = "正整数";
inline constexpr std::string_view kExpectCursor = "带文本 updatedAt 与 id 的对象或 null";
inline constexpr std::string_view kTheArgs = "参数";

inline std::string nth_session(std::size_t n) { return "第 " + std::to_string(n) + " 个会话"; }

inline std::string session_field(std::string_view id, std::string_view field) {
  return "会话 " + std::string(id) + " 的 " + std::string(field);
}

inline std::string archive_expected(std::string_view prefix, std::string_view what,
                                    std::string_view expected) {
  return std::string(prefix) + std::string(what) + " 须为" + std::string(expected);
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
