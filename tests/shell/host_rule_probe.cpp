// The shell's host rule as a filter, for the page's tests: one URL a line on standard input, and
// for each a line "1" when judge_url lets a request go to it, else "0". The page's rule for a
// typed service address must agree with it, and this is the very function the requests pass.
#include <iostream>
#include <string>

#include "host_rule.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << (pellix::judge_url(line) ? "1\n" : "0\n");
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
