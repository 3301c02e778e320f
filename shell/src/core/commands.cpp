#include "commands.h"

#include <stdexcept>
#include <utility>

#include "error_texts.h"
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

void CommandTable::add(std::string name, Command command) {
  const auto [it, added] = commands_.emplace(std::move(name), std::move(command));
  if (!added) throw std::logic_error("the command table already has " + it->first);
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  for (const auto& [name, command] : commands_) names.push_back(name);
  return names;
}

std::string unknown_command_error(std::string_view name) {
  return error_texts::unknown_command(name);
}

namespace {

// Arguments are read on the main loop; the exchange and the writing of its record run on a
// worker, and only the record's text comes back to the main loop to answer the page.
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
                      CommandOutcome answer;
                      if (const auto* result = std::get_if<HttpResult>(&outcome)) {
                        answer = JsonText{to_json_text(*result)};
                      } else {
                        answer = std::move(std::get<std::string>(outcome));
                      }
                      outcome = {};  // the answer's text is all that goes on
                      post([reply = std::move(reply), answer = std::move(answer)] {
                        reply(std::move(answer));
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
