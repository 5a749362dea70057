#include "signing/sign_tool.h"

#include <fstream>
#include <iterator>

#include "signing/signature.h"

namespace ps5x::signing {

namespace {

constexpr int kUsageError = 2;

int Usage(std::ostream& err) {
  err << "usage: ps5x-sign keygen SECRETFILE\n"
         "       ps5x-sign sign SECRETFILE FILE\n"
         "       ps5x-sign verify PUBLICKEY FILE\n";
  return kUsageError;
}

}  // namespace

int RunSignTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err);
  if (args[0] == "--help" || args[0] == "-h") {
    Usage(out);
    out << "\n"
           "Signs the files a Pellar Scout update installs (Ed25519), and checks them.\n"
           "\n"
           "  keygen SECRETFILE          make a key pair: the secret key goes to\n"
           "                             SECRETFILE (which must not exist), the public\n"
           "                             key is printed in hex\n"
           "  sign SECRETFILE FILE       write FILE's signature to FILE.sig\n"
           "  verify PUBLICKEY FILE      check FILE.sig against FILE with the public key\n"
           "                             (hex); exit 0 when it is valid\n"
           "  -h, --help                 print this text\n";
    return 0;
  }
  const std::string& command = args[0];
  if (command == "keygen" && args.size() == 2) {
    const KeyPair pair = GenerateKeyPair();
    if (!WriteSeedFile(args[1], pair.seed)) {
      err << "ps5x-sign: cannot create " << args[1] << " (it must not exist yet)\n";
      return 1;
    }
    out << ToHex(pair.publicKey.data(), pair.publicKey.size()) << "\n";
    return 0;
  }
  if (command == "sign" && args.size() == 3) {
    const auto seed = ReadSeedFile(args[1]);
    if (!seed) {
      err << "ps5x-sign: " << args[1] << " holds no secret key\n";
      return 1;
    }
    std::ifstream in(args[2], std::ios::binary);
    if (!in) {
      err << "ps5x-sign: cannot read " << args[2] << "\n";
      return 1;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string sigPath = args[2] + std::string(kSignatureSuffix);
    std::ofstream sig(sigPath, std::ios::binary | std::ios::trunc);
    sig << Sign(*seed, data);
    sig.close();
    if (!sig) {
      err << "ps5x-sign: cannot write " << sigPath << "\n";
      return 1;
    }
    return 0;
  }
  if (command == "verify" && args.size() == 3) {
    const SignatureCheck result = CheckFileSignature(args[2], args[1]);
    if (result == SignatureCheck::kValid) return 0;
    err << "ps5x-sign: " << args[2] << ": " << Describe(result) << "\n";
    return 1;
  }
  return Usage(err);
}

}  // namespace ps5x::signing
