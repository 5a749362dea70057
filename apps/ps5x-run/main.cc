// ps5x-run: runs a script as one machine, for people who write scripts (see
// src/engine/script_runner.h).
#include <iostream>
#include <string>
#include <vector>

#include "engine/script_runner.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return ps5x::engine::RunScriptTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
