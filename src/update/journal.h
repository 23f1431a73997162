// The installation journal: the record a start after a crash or a power cut
// reads to roll an interrupted installation back or to finish it. Text only,
// no files: the transaction writes and reads it.
#pragma once

#include "update/windowsnames.h"

#include <optional>
#include <string>
#include <vector>

// Where the installation stood when the journal was written. Before
// Committed an interruption is rolled back; at Committed it is finished.
enum class JournalPhase {
  Extracting,  // the package is being extracted; nothing installed is touched
  Prepared,    // the whole plan is known; installed files are about to move
  Committed,   // every new file is in place and on the disk
};

// The phase's word in the journal: "extracting", "prepared", "committed".
const char* PhaseName(JournalPhase phase);

struct InstallPlan {
  JournalPhase phase = JournalPhase::Extracting;
  std::string archive;               // the downloaded package, a name in the installation folder
  std::string folder;                // the extracted folder, a name in the installation folder
  std::vector<std::string> newDirs;  // folders the package adds, parents first
  struct File {
    std::string relative;  // "/" between components
    bool replaces;         // an installed file was there
  };
  std::vector<File> files;
};

// The journal's text: a format line, the plan, and a checksum over both.
std::string JournalText(const InstallPlan& plan);
// The plan in text; nothing, with the reason in why, when the text is not a
// whole journal of this format (another format line, a checksum missing or
// wrong, an unknown line) or names a place InstallationPathProblem refuses.
std::optional<InstallPlan> ParseJournal(const std::string& text, std::string& why);

// Whether the first component of relative starts with kUpdaterStatePrefix,
// in any case.
bool IsUpdaterState(const std::string& relative);
// Empty when relative ("/" or "\" between components) names a place strictly
// inside the installation folder that is none of the updater's own;
// otherwise what is wrong with it.
std::string InstallationPathProblem(const std::string& relative);
