#include "update/windowsnames.h"

#include "update/utf8.h"

#include <cstddef>
#include <cstdio>
#include <vector>

namespace {

// Windows stops at the 255 UTF-16 units NTFS allows a name.
constexpr std::size_t kMaxComponentUnits = 255;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The components between separators, as Windows splits a path: either
// separator counts, and an empty component stands for nothing.
std::vector<std::string> ComponentsOf(const std::string& relative) {
  std::vector<std::string> components;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i < relative.size() && !IsSeparator(relative[i])) continue;
    if (i > start) components.push_back(relative.substr(start, i - start));
    start = i + 1;
  }
  return components;
}

// NTFS compares names through an upper-case table of its own, one UTF-16 unit
// at a time. This is Unicode's simple upper-case mapping (one code point to
// one; Unicode 14) for the Latin blocks (Basic Latin, Latin-1 Supplement,
// Latin Extended-A and -B, Latin Extended Additional), Greek and Coptic,
// Cyrillic and its supplement, Armenian and the fullwidth Latin letters;
// letters of other scripts keep their case, and nothing outside the Basic
// Multilingual Plane is folded (NTFS folds no surrogate either). Each row
// maps first..last by adding delta; an alternating row maps every other code
// point from first, where lower and upper case take turns.
struct UpperCaseRange {
  char32_t first;
  char32_t last;
  int delta;
  bool alternating;
};

constexpr UpperCaseRange kUpperCase[] = {
    {0x0061, 0x007A, -32, false},
    {0x00B5, 0x00B5, 743, false},
    {0x00E0, 0x00F6, -32, false},
    {0x00F8, 0x00FE, -32, false},
    {0x00FF, 0x00FF, 121, false},
    {0x0101, 0x012F, -1, true},
    {0x0131, 0x0131, -232, false},
    {0x0133, 0x0137, -1, true},
    {0x013A, 0x0148, -1, true},
    {0x014B, 0x0177, -1, true},
    {0x017A, 0x017E, -1, true},
    {0x017F, 0x017F, -300, false},
    {0x0180, 0x0180, 195, false},
    {0x0183, 0x0185, -1, true},
    {0x0188, 0x0188, -1, false},
    {0x018C, 0x018C, -1, false},
    {0x0192, 0x0192, -1, false},
    {0x0195, 0x0195, 97, false},
    {0x0199, 0x0199, -1, false},
    {0x019A, 0x019A, 163, false},
    {0x019E, 0x019E, 130, false},
    {0x01A1, 0x01A5, -1, true},
    {0x01A8, 0x01A8, -1, false},
    {0x01AD, 0x01AD, -1, false},
    {0x01B0, 0x01B0, -1, false},
    {0x01B4, 0x01B6, -1, true},
    {0x01B9, 0x01B9, -1, false},
    {0x01BD, 0x01BD, -1, false},
    {0x01BF, 0x01BF, 56, false},
    {0x01C5, 0x01C5, -1, false},
    {0x01C6, 0x01C6, -2, false},
    {0x01C8, 0x01C8, -1, false},
    {0x01C9, 0x01C9, -2, false},
    {0x01CB, 0x01CB, -1, false},
    {0x01CC, 0x01CC, -2, false},
    {0x01CE, 0x01DC, -1, true},
    {0x01DD, 0x01DD, -79, false},
    {0x01DF, 0x01EF, -1, true},
    {0x01F2, 0x01F2, -1, false},
    {0x01F3, 0x01F3, -2, false},
    {0x01F5, 0x01F5, -1, false},
    {0x01F9, 0x021F, -1, true},
    {0x0223, 0x0233, -1, true},
    {0x023C, 0x023C, -1, false},
    {0x023F, 0x0240, 10815, false},
    {0x0242, 0x0242, -1, false},
    {0x0247, 0x024F, -1, true},
    {0x0371, 0x0373, -1, true},
    {0x0377, 0x0377, -1, false},
    {0x037B, 0x037D, 130, false},
    {0x03AC, 0x03AC, -38, false},
    {0x03AD, 0x03AF, -37, false},
    {0x03B1, 0x03C1, -32, false},
    {0x03C2, 0x03C2, -31, false},
    {0x03C3, 0x03CB, -32, false},
    {0x03CC, 0x03CC, -64, false},
    {0x03CD, 0x03CE, -63, false},
    {0x03D0, 0x03D0, -62, false},
    {0x03D1, 0x03D1, -57, false},
    {0x03D5, 0x03D5, -47, false},
    {0x03D6, 0x03D6, -54, false},
    {0x03D7, 0x03D7, -8, false},
    {0x03D9, 0x03EF, -1, true},
    {0x03F0, 0x03F0, -86, false},
    {0x03F1, 0x03F1, -80, false},
    {0x03F2, 0x03F2, 7, false},
    {0x03F3, 0x03F3, -116, false},
    {0x03F5, 0x03F5, -96, false},
    {0x03F8, 0x03F8, -1, false},
    {0x03FB, 0x03FB, -1, false},
    {0x0430, 0x044F, -32, false},
    {0x0450, 0x045F, -80, false},
    {0x0461, 0x0481, -1, true},
    {0x048B, 0x04BF, -1, true},
    {0x04C2, 0x04CE, -1, true},
    {0x04CF, 0x04CF, -15, false},
    {0x04D1, 0x052F, -1, true},
    {0x0561, 0x0586, -48, false},
    {0x1E01, 0x1E95, -1, true},
    {0x1E9B, 0x1E9B, -59, false},
    {0x1EA1, 0x1EFF, -1, true},
    {0xFF41, 0xFF5A, -32, false},
};

char32_t UpperCase(char32_t code) {
  for (const UpperCaseRange& range : kUpperCase) {
    if (code < range.first) break;
    if (code > range.last || (range.alternating && (code - range.first) % 2 != 0)) continue;
    return static_cast<char32_t>(static_cast<long>(code) + range.delta);
  }
  return code;
}

std::string FoldedCase(const std::string& text) {
  std::string folded;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code;
    if (NextCodePoint(text, at, code)) {
      AppendUtf8(folded, UpperCase(code));
    } else {
      folded += text[at++];
    }
  }
  return folded;
}

std::size_t Utf16Units(const std::string& text) {
  std::size_t units = 0;
  std::size_t at = 0;
  char32_t code;
  while (NextCodePoint(text, at, code)) units += code >= 0x10000 ? 2 : 1;
  return units;
}

std::string Shown(const std::string& component) { return "\"" + PrintableName(component) + "\""; }

// The legacy device Windows opens instead of a file of this name, or empty.
// Windows reads the name up to its first dot, trailing blanks left out, so
// "NUL.tar.gz" and "CON .txt" are devices too; ¹ ² ³ count as digits. The
// console's two ends, CONIN$ and CONOUT$, are devices as CON is.
std::string DeviceNamed(const std::string& component) {
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (base == device) return base;
  if (base.size() < 4 || (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)) return {};
  const std::string number = base.substr(3);
  if ((number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
      number == "\xC2\xB2" || number == "\xC2\xB3")
    return base;
  return {};
}

std::string ComponentProblem(const std::string& component) {
  const std::string shown = Shown(component);
  if (component.find_first_not_of(". ") == std::string::npos && component != ".")
    return shown + " is dots and blanks alone, which Windows reads as this folder or its parent";
  for (char c : component) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20) return shown + " holds a control character, which Windows does not allow in a name";
    if (std::string("<>:\"|?*").find(c) != std::string::npos)
      return shown + " holds '" + c + "', which Windows does not allow in a name";
  }
  const std::string device = DeviceNamed(component);
  if (!device.empty()) return shown + " names the device " + device + " on Windows";
  if (component.back() == '.') return shown + " ends in a dot, which Windows drops";
  if (component.back() == ' ') return shown + " ends in a blank, which Windows drops";
  if (Utf16Units(component) > kMaxComponentUnits)
    return shown + " is longer than the 255 UTF-16 units of a Windows name";
  return {};
}

}  // namespace

std::string WindowsNameProblem(const std::string& relative) {
  if (!IsValidUtf8(relative)) return "it is no UTF-8";
  if (!relative.empty() && IsSeparator(relative[0])) return "it starts with a separator, as an absolute path does";
  const std::vector<std::string> components = ComponentsOf(relative);
  for (const std::string& component : components) {
    // Windows reads "a/./b" as "a/b".
    if (component == ".") continue;
    const std::string problem = ComponentProblem(component);
    if (!problem.empty()) return problem;
  }
  const std::string prefix = FoldedCase(kUpdaterStatePrefix);
  for (const std::string& component : components) {
    if (component == ".") continue;
    // NTFS would put "~tessalineupdater.journal" on the updater's journal.
    if (FoldedCase(component).compare(0, prefix.size(), prefix) == 0)
      return Shown(component) + " is named like the updater's own state (" + kUpdaterStatePrefix +
             "*, in any case), which an installation refuses";
    break;
  }
  return {};
}

std::string PrintableName(const std::string& name) {
  std::string shown;
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string WindowsNameKey(const std::string& relative) {
  std::string key;
  for (const std::string& component : ComponentsOf(relative)) {
    if (component == ".") continue;
    if (!key.empty()) key += '/';
    key += FoldedCase(component);
  }
  return key;
}

std::string WindowsNameClashes::Add(const std::string& relative) {
  std::string spelling;
  for (const std::string& component : ComponentsOf(relative)) {
    if (component == ".") continue;
    if (!spelling.empty()) spelling += '/';
    spelling += component;
    const auto [earlier, added] = spellings_.emplace(WindowsNameKey(spelling), spelling);
    if (!added && earlier->second != spelling)
      return Shown(spelling) + " and " + Shown(earlier->second) +
             " before it are one name on Windows, which does not tell upper from lower case";
  }
  return {};
}
