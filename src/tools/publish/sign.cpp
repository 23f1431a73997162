// sign: the version file that announces a release and vouches for its
// package, written only once the updater's own check passes on it.
#include "tools/publish/files.h"
#include "tools/publish/keys.h"
#include "tools/publish/this_build.h"
#include "tools/publish/tool.h"
#include "tools/publish/verification.h"

#include "update/digest.h"

namespace publish {

// Help text for sign. The checks it lists are those SignInto runs through CheckRelease before
// anything is written.
const char kSignHelp[] =
    "Writes the version file: its first line is VERSION, its second 'md5:' and the\n"
    "base64 RSA signature (PKCS #1 v1.5) of the package's MD5 digest in lowercase\n"
    "hexadecimal, then a line feed. '-' writes it to standard output. Prints the\n"
    "SHA-256 fingerprint of the key's public half.\n"
    "\n"
    "Before anything is written, the package and the version file are checked as the\n"
    "updater will see them: PACKAGE must be named Tessaline-VERSION.zip (the name the\n"
    "updater downloads), be a ZIP the updater's extraction reads completely, hold\n"
    "every file below the one top folder Tessaline-VERSION under a name Windows can\n"
    "hold (no device name such as CON or NUL.txt, no trailing dot or blank, none of\n"
    "<>:\"|?* or control characters, no two names that differ only in case, nothing\n"
    "named ~TessalineUpdater.* in any case), and carry a Tessaline.exe of file\n"
    "version VERSION.n. Names without the ZIP's UTF-8 flag that are no UTF-8 are\n"
    "read in code page 437, as the updater reads them.\n"
    "\n"
    "--previous X.Y.Z (repeatable) names a version installations are at: a release\n"
    "that the updater at that version would not download is refused, with the\n"
    "reason and a version that would be. The four-part file version X.Y.Z.N, as\n"
    "the executable's properties and the updater's User-Agent show it, is read as\n"
    "X.Y.Z: the updater compares the first three numbers only.\n"
    "\n"
    "PRIVATE_KEY must be the private half of the key this tool's build of the\n"
    "updater checks packages with; otherwise it is refused with both SHA-256\n"
    "fingerprints. --key-for-other-build signs with it all the same, for an\n"
    "updater built with its public half, and says so.\n"
    "\n"
    "OUT_VERSION_FILE is never the package, the key, or any file holding a key.\n";

// Checks the inputs before the key is loaded. It then signs the package's MD5, formats the version
// file, and checks the whole release with the key's own public half; only after all that passes is
// the output written. Any failure returns through Fail with nothing written. For "-" the output
// checks are skipped, since standard output is no file to replace.
int SignInto(const std::string& command, const std::string& package, const ReleaseVersion& version,
             const std::string& privateKey, const std::string& output, const std::vector<ReleaseVersion>& previous) {
  std::string cause = InputProblem(package);
  if (!cause.empty()) return Fail(command, cause, package);
  if (output != "-") {
    cause = OutputProblem(output);
    if (!cause.empty()) return Fail(command, cause, output);
    // The version file must never overwrite the package, the key, or any file already holding a
    // PEM key.
    if (SameFile(output, package)) return Fail(command, "is the package; refusing to replace it", output);
    if (SameFile(output, privateKey)) return Fail(command, "is the private key; refusing to replace it", output);
    if (HoldsPemKey(output)) return Fail(command, "holds a key; refusing to replace it", output);
  }
  Pkey key = LoadPrivateKey(privateKey, cause);
  if (!key) return Fail(command, cause, privateKey);

  // An empty digest means the package could not be read; LastCause gives the reason.
  const std::string digest = FileMd5Hex(package);
  if (digest.empty()) return Fail(command, "cannot read the package (" + LastCause() + ")", package);
  // The lowercase hexadecimal digest text is what gets signed, not the raw digest bytes.
  const std::string signature = SignMessage(key.get(), digest, cause);
  if (signature.empty()) return Fail(command, "cannot sign with the key (" + cause + ")", privateKey);
  const std::string text = FormatVersionFile(version, EncodeBase64(signature));

  ReleaseFacts facts;
  const std::string name = output == "-" ? "the version file" : output;
  // The public half comes from the same key, so this check cannot catch a key foreign to this
  // build; RunSign's CheckKeyOfThisBuild does that. A non-empty Problem tests true.
  if (Problem problem = CheckRelease(text, name, package, PublicKeyPem(key.get()), privateKey, previous, facts))
    return Fail(command, problem);

  OutputFile out;
  // The && chain stops at the first failing step, so a failed Open writes nothing and nothing is
  // committed.
  if (!(out.Open(output, false, cause) && out.Write(text) && out.Commit(Replace::kExisting, cause)))
    return Fail(command, "cannot write (" + cause + ")", output == "-" ? "standard output" : output);
  // When the version file goes to standard output, the report lines move to standard error so they
  // stay out of the file.
  SayOnStandardError(output == "-");
  Say("Wrote " + (output == "-" ? std::string("the version file") : output) + " for " + package + " (version " +
      ToText(version) + ", md5 " + digest + ")");
  Say("Signed with the key of SHA-256 fingerprint " + Fingerprint(key.get()));
  return kOk;
}

// The positional arguments are package, version, key and output. A bad VERSION or --previous is a
// usage error before any file is touched.
int RunSign(const ParsedArguments& args) {
  const std::optional<ReleaseVersion> version = ParseReleaseVersion(args.positional[1]);
  if (!version)
    return UsageError("sign",
                      "VERSION must be MAJOR.MINOR.BUILD with numbers 0..65535, not '" + args.positional[1] + "'");
  std::vector<ReleaseVersion> previous;
  std::string problem;
  if (!ParsePreviousVersions(args.values("--previous"), previous, problem)) return UsageError("sign", problem);
  const std::string& privateKey = args.positional[2];
  // A key that cannot be read is reported by SignInto, after its inputs.
  if (Pkey key = LoadPrivateKey(privateKey, problem)) {
    // Set before the key check so that its "For another build" line also goes to standard error
    // when the version file goes to standard output.
    SayOnStandardError(args.positional[3] == "-");
    const int code = CheckKeyOfThisBuild("sign", key.get(), privateKey, args.has(kKeyForOtherBuild));
    if (code != kOk) return code;
  }
  // SignInto loads the key again from the path and reports its own read failure.
  return SignInto("sign", args.positional[0], *version, args.positional[2], args.positional[3], previous);
}

}  // namespace publish
