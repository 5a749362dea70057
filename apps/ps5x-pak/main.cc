// ps5x-pak: the .pak archive tool (see src/archive/pak_tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "archive/pak_tool.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  return ps5x::archive::RunPakTool(args, std::cout, std::cerr);
}
