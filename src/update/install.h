// The copy of an extracted package over the installation as one transaction,
// and the recovery of a transaction that a crash or a power cut interrupted.
// An installation is always wholly old or wholly new.
#pragma once

#include <string>

// Names inside the installation that belong to the updater; a package may
// carry no file or folder whose first component starts with this prefix.
inline constexpr char kUpdaterStatePrefix[] = "~TessalineUpdater.";

// Moves every file below installDir/folder over installDir, keeping relative
// places, with CopyFiles' console lines, then removes the folder (with
// DeletePath's line). Each replaced file is first moved aside into a backup
// folder; a journal written to disk before the first change tells a later
// start how to finish. Returns the number of files installed. On any failure
// every change is undone, the folder removed, and std::runtime_error thrown.
unsigned InstallExtractedFolder(const std::string& installDir, const std::string& folder);

// Run at every start before anything else: finishes a transaction a crash
// left behind (rolled back, or completed when every new file is already in
// place) with a console line saying which, and removes an updater that
// replaced itself. False, after a console line and the error box, when the
// installation could not be made whole: nothing else may run on it then.
bool FinishInterruptedUpdate(const std::string& installDir);
