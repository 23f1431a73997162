#include "tools/publish/secrets.h"

#include "tools/publish/files.h"
#include "update/paths.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace publish {

namespace {

// ---- DER ---------------------------------------------------------------------

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kSequence = 0x30;

// 1.2.840.113549.1.7.1 (data) and .2 (signedData): what a PKCS #12 file's
// authenticated safe is, after the version 3 that no other format puts there.
constexpr unsigned char kPkcs7Data[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
constexpr unsigned char kPkcs7SignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
// 1.2.840.113549.1.5 (PKCS #5) and 1.2.840.113549.1.12.1 (PKCS #12 PBE): the
// ciphers an encrypted PKCS #8 key names.
constexpr unsigned char kPkcs5[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05};
constexpr unsigned char kPkcs12Pbe[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01};

struct Tlv {
  unsigned char tag = 0;
  std::size_t start = 0;  // of the value
  std::size_t length = 0;
  bool indefinite = false;  // BER, which PKCS #12 files may use
  std::size_t end() const { return start + length; }
};

unsigned char Byte(std::string_view data, std::size_t at) { return static_cast<unsigned char>(data[at]); }

// The element whose header starts at at; false when the header runs past
// data or has a form none of the key formats uses.
bool ReadTlv(std::string_view data, std::size_t at, Tlv& tlv, bool indefiniteAllowed = false) {
  if (at + 2 > data.size()) return false;
  tlv = Tlv();
  tlv.tag = Byte(data, at);
  if ((tlv.tag & 0x1F) == 0x1F) return false;
  const unsigned char first = Byte(data, at + 1);
  std::size_t pos = at + 2;
  if (first < 0x80) {
    tlv.length = first;
  } else if (first == 0x80) {
    if (!indefiniteAllowed) return false;
    tlv.indefinite = true;
  } else {
    const std::size_t count = first & 0x7F;
    if (count > 4 || pos + count > data.size()) return false;
    for (std::size_t i = 0; i < count; ++i) tlv.length = (tlv.length << 8) | Byte(data, pos + i);
    pos += count;
  }
  tlv.start = pos;
  return true;
}

bool ValueIs(std::string_view data, const Tlv& tlv, const unsigned char* value, std::size_t size) {
  return !tlv.indefinite && tlv.length == size && tlv.end() <= data.size() &&
         std::memcmp(data.data() + tlv.start, value, size) == 0;
}

bool ValueStartsWith(std::string_view data, const Tlv& tlv, const unsigned char* prefix, std::size_t size) {
  return !tlv.indefinite && tlv.length > size && tlv.end() <= data.size() &&
         std::memcmp(data.data() + tlv.start, prefix, size) == 0;
}

bool SmallInteger(std::string_view data, const Tlv& tlv, unsigned char value) {
  return tlv.tag == kInteger && ValueIs(data, tlv, &value, 1);
}

// PFX ::= SEQUENCE { version INTEGER (3), authSafe ContentInfo, ... } with a
// ContentInfo of type data or signedData. Only the first bytes are needed.
bool IsPkcs12(std::string_view head, unsigned long long fileSize) {
  Tlv pfx, version, authSafe, type;
  if (!ReadTlv(head, 0, pfx, true) || pfx.tag != kSequence) return false;
  if (!pfx.indefinite && pfx.end() > fileSize) return false;
  if (!ReadTlv(head, pfx.start, version) || !SmallInteger(head, version, 3)) return false;
  if (!ReadTlv(head, version.end(), authSafe, true) || authSafe.tag != kSequence) return false;
  if (!ReadTlv(head, authSafe.start, type) || type.tag != kOid) return false;
  return ValueIs(head, type, kPkcs7Data, sizeof kPkcs7Data) ||
         ValueIs(head, type, kPkcs7SignedData, sizeof kPkcs7SignedData);
}

// The elements of the SEQUENCE that is the whole of data; false unless data
// is exactly one SEQUENCE of well-formed elements.
bool TopLevelElements(std::string_view data, std::vector<Tlv>& elements) {
  Tlv outer;
  if (!ReadTlv(data, 0, outer) || outer.tag != kSequence || outer.end() != data.size()) return false;
  for (std::size_t at = outer.start; at < outer.end();) {
    Tlv element;
    if (!ReadTlv(data, at, element) || element.end() > outer.end()) return false;
    elements.push_back(element);
    at = element.end();
  }
  return !elements.empty();
}

// A DER private key that is the whole of data. Each form is a SEQUENCE that
// spans the file exactly, with the fixed version and the element types its
// standard gives: an executable, an archive or a certificate never fits.
std::string DerKeyForm(std::string_view data) {
  std::vector<Tlv> e;
  if (!TopLevelElements(data, e)) return {};
  Tlv first;
  // PrivateKeyInfo / OneAsymmetricKey: version 0 or 1, the algorithm, the key.
  if (e.size() >= 3 && (SmallInteger(data, e[0], 0) || SmallInteger(data, e[0], 1)) && e[1].tag == kSequence &&
      ReadTlv(data, e[1].start, first) && first.tag == kOid && e[2].tag == kOctetString)
    return "a DER private key (PKCS #8)";
  // EncryptedPrivateKeyInfo: a password-based cipher, the encrypted key.
  if (e.size() == 2 && e[0].tag == kSequence && e[1].tag == kOctetString && ReadTlv(data, e[0].start, first) &&
      first.tag == kOid &&
      (ValueStartsWith(data, first, kPkcs5, sizeof kPkcs5) ||
       ValueStartsWith(data, first, kPkcs12Pbe, sizeof kPkcs12Pbe)))
    return "a DER private key (encrypted PKCS #8)";
  const auto integers = static_cast<std::size_t>(
      std::count_if(e.begin(), e.end(), [](const Tlv& tlv) { return tlv.tag == kInteger; }));
  // RSAPrivateKey: version 0 and eight numbers (version 1 adds the other
  // primes); DSA's traditional form: version 0 and five numbers.
  if (SmallInteger(data, e[0], 0) && integers == e.size() && e.size() == 9) return "a DER RSA private key (PKCS #1)";
  if (SmallInteger(data, e[0], 1) && e.size() == 10 && integers == 9 && e[9].tag == kSequence)
    return "a DER RSA private key (PKCS #1)";
  if (SmallInteger(data, e[0], 0) && integers == e.size() && e.size() == 6) return "a DER DSA private key";
  // ECPrivateKey: version 1, the key's octets, then its optional [0]
  // parameters and [1] public key.
  if (e.size() >= 2 && e.size() <= 4 && SmallInteger(data, e[0], 1) && e[1].tag == kOctetString &&
      e[1].length >= 1 && e[1].length <= 72 &&
      std::all_of(e.begin() + 2, e.end(), [](const Tlv& tlv) { return tlv.tag == 0xA0 || tlv.tag == 0xA1; }))
    return "a DER EC private key (SEC 1)";
  return {};
}

// ---- PEM -----------------------------------------------------------------------

bool IsBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Whether a block's body follows at pos: a line break, any "Name: value"
// header lines (an encrypted key's Proc-Type and DEK-Info, OpenPGP's
// Version, SSH2's Comment, continued with a backslash) and blank lines, then
// a line of base64. A program that only mentions a marker, as a parser of
// keys does, has no such line under it.
bool BodyFollows(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == '\r') ++pos;
  if (pos >= text.size() || text[pos] != '\n') return false;
  ++pos;
  bool continued = false;
  for (int line = 0; line < 32 && pos < text.size(); ++line) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view content = text.substr(pos, end - pos);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    pos = end + 1;
    const bool header = continued || content.find(':') != std::string_view::npos;
    continued = !content.empty() && content.back() == '\\';
    if (content.empty() || header) continue;
    return content.size() >= 16 && std::all_of(content.begin(), content.end(), IsBase64);
  }
  return false;
}

std::string FormOfLabel(const std::string& marker, const std::string& label) {
  if (label == "OPENSSH PRIVATE KEY") return "an OpenSSH private key (" + marker + ")";
  if (label.compare(0, 5, "SSH2 ") == 0) return "an SSH2 private key (" + marker + ")";
  if (label.compare(0, 4, "PGP ") == 0) return "an OpenPGP private key (" + marker + ")";
  return "a PEM private key (" + marker + ")";
}

// ---- Names ---------------------------------------------------------------------

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const std::size_t size = std::strlen(suffix);
  if (text.size() < size) return false;
  for (std::size_t i = 0; i < size; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - size + i])) != suffix[i]) return false;
  return true;
}

}  // namespace

std::string BinaryKeyForm(std::string_view head, unsigned long long fileSize) {
  if (IsPkcs12(head, fileSize))
    return "a PKCS #12 key store (the form of .pfx and .p12 files)";
  std::string_view text = head;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (text.substr(0, 20) == "PuTTY-User-Key-File-") return "a PuTTY private key (.ppk)";
  if (head.size() == fileSize && !head.empty() && Byte(head, 0) == kSequence) return DerKeyForm(head);
  return {};
}

std::string PemKeyForm(std::string_view text, std::size_t limit, bool markerSuffices) {
  // "BEGIN " is common to "-----BEGIN X-----" and SSH2's "---- BEGIN X ----":
  // one search finds both.
  constexpr std::string_view kBegin = "BEGIN ";
  constexpr std::size_t kLead = 5;
  for (std::size_t at = text.find(kBegin, kLead); at != std::string_view::npos && at - kLead < limit;
       at = text.find(kBegin, at + 1)) {
    const std::string_view lead = text.substr(at - kLead, kLead);
    const bool ssh2 = lead == "---- ";
    if (lead != "-----" && !ssh2) continue;
    std::size_t pos = at + kBegin.size();
    const std::size_t labelStart = pos;
    while (pos < text.size() && pos - labelStart <= 64 &&
           ((text[pos] >= 'A' && text[pos] <= 'Z') || (text[pos] >= '0' && text[pos] <= '9') || text[pos] == ' '))
      ++pos;
    std::string label(text.substr(labelStart, pos - labelStart));
    if (ssh2) {
      if (label.empty() || label.back() != ' ' || text.substr(pos, 4) != "----") continue;
      label.pop_back();
      pos += 4;
    } else {
      if (label.empty() || label.back() == ' ' || text.substr(pos, 5) != "-----") continue;
      pos += 5;
    }
    if (label.find("PRIVATE KEY") == std::string::npos) continue;
    if (!markerSuffices && !BodyFollows(text, pos)) continue;
    const std::string marker = ssh2 ? "---- BEGIN " + label + " ----" : "-----BEGIN " + label + "-----";
    return FormOfLabel(marker, label);
  }
  return {};
}

std::string PrivateKeyForm(const std::string& path, std::string& cause) {
  cause.clear();
  File file = OpenUtf8File(path, "rb");
  if (!file) {
    cause = LastCause();
    return {};
  }
  // Reads straight into the buffer: every byte of a build passes here once.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  // A file named as a PEM key is one as soon as it carries the marker.
  const bool pemName = EndsWithNoCase(Utf8Of(PathOf(path).filename()), ".pem");
  std::vector<char> buffer(kScanChunkBytes + kPemLookaheadBytes);
  std::size_t have = 0;
  for (bool first = true;; first = false) {
    have += std::fread(buffer.data() + have, 1, buffer.size() - have, file.get());
    if (std::ferror(file.get())) {
      cause = LastCause();
      return {};
    }
    const bool atEnd = have < buffer.size();
    const std::string_view text(buffer.data(), have);
    if (first) {
      std::string form = BinaryKeyForm(text, atEnd ? have : ~0ull);
      if (!form.empty()) return form;
    }
    // Markers from here on are read again, with their lookahead, next time.
    const std::size_t limit = atEnd ? have : have - kPemLookaheadBytes;
    std::string form = PemKeyForm(text, limit, pemName);
    if (!form.empty() || atEnd) return form;
    std::memmove(buffer.data(), buffer.data() + limit, have - limit);
    have -= limit;
  }
}

bool HoldsPrivateKey(const std::string& path) {
  if (!InputProblem(path).empty()) return false;
  std::string cause;
  return !PrivateKeyForm(path, cause).empty();
}

}  // namespace publish
