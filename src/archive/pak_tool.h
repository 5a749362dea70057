// The ps5x-pak command line: list, add, extract, delete and pack .pak archives.
//
// RunPakTool takes the arguments after the program name and answers the exit
// status: 0 done, 1 an operation failed (the exception's message and the
// archive's name went to err), 2 a usage error (the usage went to err).
// Extracted bytes without OUT go to out unchanged.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ps5x::archive {

int RunPakTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The text of ps5x-pak --help.
std::string PakToolHelp();

}  // namespace ps5x::archive
