#include "signing/sign_tool.h"

#include <fstream>
#include <stdexcept>

#include "signing/signature.h"

namespace ps5x::signing {

namespace {

constexpr int kUsageError = 2;

int Usage(std::ostream& err) {
  err << "usage: ps5x-sign keygen SECRETFILE\n"
         "       ps5x-sign sign SECRETFILE FILE VERSION [NAME]\n"
         "       ps5x-sign verify PUBLICKEY FILE [NAME]\n";
  return kUsageError;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int SignFile(const std::vector<std::string>& args, std::ostream& err) {
  const std::string& file = args[2];
  Manifest manifest{args.size() > 4 ? args[4] : BaseName(file), args[3], {}};
  if (!IsValidVersion(manifest.version)) {
    err << "ps5x-sign: " << manifest.version << " is not a version (whole numbers joined by \".\", e.g. 3 or 2.13)\n";
    return kUsageError;
  }
  const auto seed = ReadSeedFile(args[1]);
  if (!seed) {
    err << "ps5x-sign: " << args[1] << " holds no secret key\n";
    return 1;
  }
  const auto digest = FileSha256(file);
  if (!digest) {
    err << "ps5x-sign: cannot read " << file << "\n";
    return 1;
  }
  manifest.sha256 = *digest;
  std::string text;
  try {
    text = SignManifest(*seed, manifest);
  } catch (const std::invalid_argument&) {
    err << "ps5x-sign: " << manifest.name << " is not a file name\n";
    return kUsageError;
  }
  const std::string sigPath = file + std::string(kSignatureSuffix);
  std::ofstream sig(sigPath, std::ios::binary | std::ios::trunc);
  sig << text;
  sig.close();
  if (!sig) {
    err << "ps5x-sign: cannot write " << sigPath << "\n";
    return 1;
  }
  return 0;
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
  if (command == "sign" && (args.size() == 4 || args.size() == 5)) return SignFile(args, err);
  if (command == "verify" && (args.size() == 3 || args.size() == 4)) {
    const std::string& file = args[2];
    const CheckResult r = CheckSignedFile(file, args[1], {args.size() > 3 ? args[3] : BaseName(file), {}});
    if (r.result == SignatureCheck::kValid) {
      out << r.manifest.name << " " << r.manifest.version << "\n";
      return 0;
    }
    err << "ps5x-sign: " << file << ": " << Describe(r.result) << "\n";
    return 1;
  }
  return Usage(err);
}

}  // namespace ps5x::signing
