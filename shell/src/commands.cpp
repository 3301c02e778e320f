#include "commands.h"

#include <utility>

#include "http_json.h"

namespace pellix {

CommandTable::CommandTable(std::map<std::string, Command, std::less<>> commands)
    : commands_(std::move(commands)) {}

void CommandTable::invoke(std::string_view name, const nlohmann::json& args, Reply reply) const {
  const auto it = commands_.find(name);
  if (it == commands_.end()) {
    reply(unknown_command_error(name));
    return;
  }
  it->second(args, std::move(reply));
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

std::string unknown_command_error(std::string_view name) {
  return "未知命令: " + std::string(name);
}

namespace {

// Arguments are read on the main loop; the exchange runs on a worker of its own and its outcome
// comes back to the main loop before the page is answered.
Command http_json_command(MainLoopPost post) {
  return [post = std::move(post)](const nlohmann::json& args, Reply reply) {
    auto decoded = decode_http_json_args(args);
    if (auto* error = std::get_if<std::string>(&decoded)) {
      reply(std::move(*error));
      return;
    }
    // The reply moves on to the main loop, so nothing of it is released on the worker.
    start_http_json(std::move(std::get<HttpJsonArgs>(decoded)),
                    [post, reply = std::move(reply)](HttpJsonOutcome outcome) mutable {
                      post([reply = std::move(reply), outcome = std::move(outcome)] {
                        if (const auto* result = std::get_if<HttpResult>(&outcome)) {
                          reply(to_json(*result));
                        } else {
                          reply(std::get<std::string>(outcome));
                        }
                      });
                    });
  };
}

}  // namespace

CommandTable make_command_table(MainLoopPost post) {
  std::map<std::string, Command, std::less<>> commands;
  commands.emplace("http_json", http_json_command(std::move(post)));
  return CommandTable(std::move(commands));
}

}  // namespace pellix
