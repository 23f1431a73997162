// The copy of an extracted package over the installation as one transaction,
// and the recovery of a transaction that a crash or a power cut interrupted.
// An installation is always wholly old or wholly new; it keeps the console
// lines of the plain copy it replaced (files.h).
#pragma once

#include "update/journal.h"
#include "update/windowsnames.h"

#include <string>

#include <boost/filesystem/path.hpp>

// Before the package archive is extracted into installDir/folder: a journal
// on disk, so that a crash from here on leaves nothing behind. Throws
// std::runtime_error when it cannot be written.
void BeginInstallation(const std::string& installDir, const std::string& archive, const std::string& folder);
// Removes the archive, the extracted folder and the journal; throws
// boost::filesystem::filesystem_error when one stays.
void AbandonInstallation(const std::string& installDir, const std::string& archive, const std::string& folder);

// Moves every file below installDir/folder over installDir, keeping relative
// places, with CopyFiles' console lines, then removes the folder (with
// DeletePath's line). Each replaced file is first moved aside into a backup
// folder; the journal, rewritten with the whole plan before the first
// change, tells a later start how to finish. Returns the number of files
// installed. On any failure every change is undone, the folder and the
// journal removed, and std::runtime_error thrown.
unsigned InstallExtractedFolder(const std::string& installDir, const std::string& archive, const std::string& folder);

// Run at every start before anything else: finishes a transaction a crash
// left behind (rolled back, or completed when every new file is already in
// place) with a console line saying which, and removes an updater that
// replaced itself. False, after a console line and the error box, when the
// installation could not be made whole: nothing else may run on it then.
bool FinishInterruptedUpdate(const std::string& installDir);

// Whether a transaction a crash left behind waits in installDir for
// FinishInterruptedUpdate (which needs the right to write there).
bool InterruptedUpdatePending(const std::string& installDir);
