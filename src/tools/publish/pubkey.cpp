// pubkey: the public half of a private key, for a publisher who lost it or
// wants to compare it with the one an updater was built with.
#include "tools/publish/files.h"
#include "tools/publish/keys.h"
#include "tools/publish/tool.h"

namespace publish {

const char kPubkeyHelp[] =
    "Writes the public key (PEM) of the private key PRIVATE to PUBLIC_OUT, or to\n"
    "standard output when PUBLIC_OUT is '-' or missing, and prints its SHA-256\n"
    "fingerprint on standard error. PUBLIC_OUT must not exist yet: no file holding\n"
    "a key is ever replaced.\n";

int RunPubkey(const ParsedArguments& args) {
  const std::string& privatePath = args.positional[0];
  // The second positional argument is optional, and without it the key goes to standard output,
  // the same as an explicit "-".
  const std::string output = args.positional.size() > 1 ? args.positional[1] : "-";
  std::string cause;
  Pkey key = LoadPrivateKey(privatePath, cause);
  if (!key) return Fail("pubkey", cause, privatePath);
  const std::string pem = PublicKeyPem(key.get());
  const std::string fingerprint = Fingerprint(key.get());
  // Either encoding coming back empty counts as an OpenSSL failure, so the error carries OpenSSL's
  // own message.
  if (pem.empty() || fingerprint.empty())
    return Fail("pubkey", "cannot encode the public key (" + OpensslError() + ")");

  if (output != "-") {
    // This runs before the other output checks, so a path that resolves to the private key itself
    // is refused with a message that says so.
    if (SameFile(output, privatePath)) return Fail("pubkey", "is the private key; refusing to replace it", output);
    cause = OutputProblem(output);
    if (!cause.empty()) return Fail("pubkey", cause, output);
    // An empty InputProblem means the file can be read, so it already exists; for that case only
    // this refusal explains why the key file is kept.
    if (InputProblem(output).empty()) return Fail("pubkey", "refusing to replace an existing file", output);
  }
  OutputFile out;
  if (!(out.Open(output, false, cause) && out.Write(pem) && out.Commit(Replace::kNever, cause)))
    return Fail("pubkey", "cannot write the public key (" + cause + ")", output == "-" ? "standard output" : output);
  // With output "-", the messages that follow go to standard error, so standard output carries
  // only the PEM.
  SayOnStandardError(output == "-");
  if (output != "-") Say("Wrote the public key " + output);
  Say("Public key SHA-256 fingerprint: " + fingerprint);
  return kOk;
}

}  // namespace publish
