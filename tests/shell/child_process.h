// Runs a piece of a test in a forked child process: for what must happen to a process of its own
// (being killed, running as another user, seeing a mount of its own). The child is the test
// program itself, so it shares no state with the parent after the fork.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace pellix::testing {

struct ChildEnd {
  bool exited = false;  // false: ended by a signal
  int status = 0;       // the exit status, or the signal's number
  std::string said;     // what the child handed back
};

// Runs `work` in a child and waits for it; the child exits with status 0 after handing back what
// `work` returned, or ends however `work` ends it. A thrown exception's text is handed back with
// status 1.
inline ChildEnd run_in_child(const std::function<std::string()>& work) {
  int channel[2];
  if (pipe(channel) != 0) return {.exited = true, .status = -1, .said = "no pipe"};
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    int status = 0;
    std::string said;
    try {
      said = work();
    } catch (const std::exception& error) {
      said = error.what();
      status = 1;
    }
    for (std::size_t sent = 0; sent < said.size();) {
      const ssize_t n = write(channel[1], said.data() + sent, said.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    _exit(status);
  }
  close(channel[1]);
  ChildEnd end;
  char buffer[4096];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) end.said.append(buffer, n);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  end.exited = WIFEXITED(status);
  end.status = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return end;
}

}  // namespace pellix::testing
