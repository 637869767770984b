#pragma once

#include <string>
#include <vector>

// Runs one invocation on `args`, the arguments after the program name (the
// palette, then the pictures), reporting every result on standard error.
// Returns the exit status, which is always 0.
int runBatch(const std::vector<std::string>& args);
