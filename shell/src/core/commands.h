// The table of page-callable commands. Portable: the window side supplies the way back to its
// main loop, so commands finish there.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellix {

// A command's result as JSON text, handed to the web view as it is.
struct JsonText {
  std::string text;
};

// A command's result, or the plain error text the page receives as the rejection.
using CommandOutcome = std::variant<JsonText, std::string>;

// Called exactly once per call, on the main loop.
using Reply = std::function<void(CommandOutcome)>;

// Hands a function to the main loop; safe to call from any thread.
using MainLoopPost = std::function<void(std::function<void()>)>;

using Command = std::function<void(const nlohmann::json& args, Reply reply)>;

class CommandTable {
 public:
  explicit CommandTable(std::map<std::string, Command, std::less<>> commands);

  // Runs the named command; an unknown name is rejected with unknown_command_error.
  void invoke(std::string_view name, const nlohmann::json& args, Reply reply) const;

  // Adds a command beside the others; throws std::logic_error when the name is taken.
  void add(std::string name, Command command);

  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The shell's table: exactly `http_json`.
CommandTable make_command_table(MainLoopPost post);

std::string unknown_command_error(std::string_view name);

}  // namespace pellix
