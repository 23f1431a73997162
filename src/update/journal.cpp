#include "update/journal.h"

#include <boost/crc.hpp>

#include <cstdio>
#include <sstream>

namespace {

// A journal of any other format (an older updater's, a newer one's) is not
// read: its lines may mean something else.
const std::string kFormatLine = "TessalineUpdater installation journal 2";
const std::string kChecksumKey = "checksum ";

std::optional<JournalPhase> PhaseNamed(const std::string& name) {
  for (JournalPhase phase : {JournalPhase::Extracting, JournalPhase::Prepared, JournalPhase::Committed})
    if (name == PhaseName(phase)) return phase;
  return std::nullopt;
}

std::string Checksum(const std::string& text) {
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(crc.checksum()));
  return hex;
}

// One item a line: backslashes and line ends are escaped so any name fits.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    const char next = text[i];
    if (next == 'n') out += '\n';
    else if (next == 'r') out += '\r';
    else if (next == '\\') out += '\\';
    else return false;
  }
  return true;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Windows drops trailing dots and blanks from a name, so "..." and ".. "
// reach the parent as ".." does.
bool IsParentLike(const std::string& component) {
  if (component == ".") return false;
  return component.find_first_not_of(". ") == std::string::npos;
}

std::string PlainNameProblem(const std::string& name) {
  const std::string problem = InstallationPathProblem(name);
  if (!problem.empty()) return problem;
  for (char c : name)
    if (IsSeparator(c)) return "it is no plain name";
  return {};
}

}  // namespace

const char* PhaseName(JournalPhase phase) {
  switch (phase) {
    case JournalPhase::Extracting: return "extracting";
    case JournalPhase::Prepared: return "prepared";
    case JournalPhase::Committed: return "committed";
  }
  return "";
}

// In any case: NTFS takes ~tessalineupdater.journal for the journal.
bool IsUpdaterState(const std::string& relative) {
  static const std::string prefix = WindowsNameKey(kUpdaterStatePrefix);
  return WindowsNameKey(relative).compare(0, prefix.size(), prefix) == 0;
}

std::string InstallationPathProblem(const std::string& relative) {
  if (relative.empty()) return "it is empty";
  if (IsSeparator(relative.front())) return "it is absolute";
  if (IsUpdaterState(relative)) return "it is one of the updater's own names";
  std::size_t start = 0;
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i < relative.size() && !IsSeparator(relative[i])) continue;
    const std::string component = relative.substr(start, i - start);
    if (component.empty()) return "it has an empty component";
    if (component == ".") return "it has a component \".\"";
    if (IsParentLike(component)) return "it climbs out of the installation";
    // A drive ("C:x"), or on Windows a file's alternate stream ("x:y"),
    // which a removal would reach instead of a file.
    if (component.find(':') != std::string::npos) return "it holds a colon";
    if (component.find('\0') != std::string::npos) return "it holds a NUL character";
    start = i + 1;
  }
  return {};
}

std::string JournalText(const InstallPlan& plan) {
  std::string text = kFormatLine + "\nphase " + PhaseName(plan.phase) + "\narchive " + Escape(plan.archive) +
                     "\nfolder " + Escape(plan.folder) + "\n";
  for (const std::string& dir : plan.newDirs) text += "dir " + Escape(dir) + "\n";
  for (const InstallPlan::File& file : plan.files)
    text += (file.replaces ? "replace " : "add ") + Escape(file.relative) + "\n";
  return text + kChecksumKey + Checksum(text) + "\n";
}

std::optional<InstallPlan> ParseJournal(const std::string& text, std::string& why) {
  if (text.compare(0, kFormatLine.size() + 1, kFormatLine + "\n") != 0) {
    why = "not a journal of this updater's format";
    return std::nullopt;
  }
  // The checksum line is the last; a journal cut short or changed anywhere
  // does not match it.
  const std::size_t checksumAt = text.rfind("\n" + kChecksumKey);
  if (text.back() != '\n' || checksumAt == std::string::npos ||
      text.compare(checksumAt + 1 + kChecksumKey.size(), std::string::npos,
                   Checksum(text.substr(0, checksumAt + 1)) + "\n") != 0) {
    why = "its checksum does not match";
    return std::nullopt;
  }
  std::istringstream in(text.substr(kFormatLine.size() + 1, checksumAt - kFormatLine.size()));
  InstallPlan plan;
  bool phaseSeen = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t blank = line.find(' ');
    const std::string key = line.substr(0, blank);
    std::string value;
    if (blank == std::string::npos || !Unescape(line.substr(blank + 1), value)) {
      why = "a line cannot be read: " + line;
      return std::nullopt;
    }
    std::string problem;
    if (key == "phase") {
      const std::optional<JournalPhase> phase = PhaseNamed(value);
      if (!phase || phaseSeen) problem = "it names no known phase, or a second one";
      phaseSeen = true;
      plan.phase = phase.value_or(JournalPhase::Extracting);
    } else if (key == "archive") {
      plan.archive = value;
      problem = PlainNameProblem(value);
    } else if (key == "folder") {
      plan.folder = value;
      problem = PlainNameProblem(value);
    } else if (key == "dir") {
      plan.newDirs.push_back(value);
      problem = InstallationPathProblem(value);
    } else if (key == "replace" || key == "add") {
      plan.files.push_back({value, key == "replace"});
      problem = InstallationPathProblem(value);
    } else {
      problem = "it is no line of this format";
    }
    if (!problem.empty()) {
      why = "the line \"" + line + "\" cannot be acted on: " + problem;
      return std::nullopt;
    }
  }
  if (!phaseSeen || plan.archive.empty() || plan.folder.empty()) {
    why = "the phase, the archive or the folder is missing";
    return std::nullopt;
  }
  return plan;
}
