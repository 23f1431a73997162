// The checked extraction of a ZIP archive: every entry written whole or a
// failure, and nothing written outside the target.
#pragma once

class wxString;

// True only when every entry was written whole: false (after an error
// record) when the archive cannot be opened or read to its end, an entry's
// name is flagged as UTF-8 and is not, is one Windows cannot hold or takes
// for an earlier entry's (see windowsnames.h; checked before the entry is
// written), or an output file cannot be made, written, checked against the
// stated length and CRC, or closed. Entries that would land outside
// targetDir are passed over.
bool ExtractZipFiles(const wxString& zipPath, const wxString& targetDir);
// The same for a package: an entry outside the top folder `folder` fails the
// extraction as well. An empty folder allows any entry.
bool ExtractZipFiles(const wxString& zipPath, const wxString& targetDir, const wxString& folder);
