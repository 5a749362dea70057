// ps5x-sign: signs update files (see src/signing/sign_tool.h).
#include <iostream>
#include <string>
#include <vector>

#include "signing/sign_tool.h"

int main(int argc, char** argv) {
  return ps5x::signing::RunSignTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
