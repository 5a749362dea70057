// ps5x-sign: the tool of whoever publishes updates.
//
//   ps5x-sign keygen SECRETFILE       writes a new secret key (mode 0600; an
//                                     existing file is never replaced) and
//                                     prints the public key, 64 hex digits
//   ps5x-sign sign SECRETFILE FILE VERSION [NAME]
//                                     writes FILE.sig: the signed manifest
//                                     binding FILE's bytes to NAME (FILE's
//                                     own file name unless given) and
//                                     VERSION (see signing/signature.h)
//   ps5x-sign verify PUBLICKEY FILE [NAME]
//                                     exit 0 when FILE.sig is valid, signed
//                                     for NAME (FILE's own file name unless
//                                     given) and FILE's bytes, and prints
//                                     "NAME VERSION"; 1 otherwise
//
// Usage errors exit 2. The secret key is never printed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ps5x::signing {

int RunSignTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ps5x::signing
