// Runs a program or a function in a child process and collects what it
// printed, for tests of whole executables.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};

// Runs argv[0] with arguments argv[1..] in directory `cwd` (empty: the
// current one); kills it after `limit`.
Outcome Run(const std::vector<std::string>& argv, const std::string& cwd = {},
            std::chrono::seconds limit = std::chrono::seconds(60));

// The path of the program `name` on PATH, or "" when there is none.
std::string Which(const std::string& name);

// Runs `body` in a forked child; the child ends with status 0 when body returns.
Outcome Fork(const std::function<void()>& body, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace testutil
