// What a fuzz target asks of the code it drives beyond not crashing: a promise that does not hold
// ends the run like a crash, so the fuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace pellix::fuzz {

inline void require(bool holds, const char* promise) {
  if (holds) return;
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

}  // namespace pellix::fuzz
