#include <iostream>
#include <string>
#include <vector>

#include "platform/sign_tool.h"

int main(int argc, char** argv) {
  return ps5x::platform::RunSignTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
