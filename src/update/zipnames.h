// The entry names of a ZIP archive exactly as stored, read from its central
// directory. The archive reader of the toolkit strips leading separators and
// turns undecodable names into empty ones; the extraction needs the stored
// bytes to tell an absolute or damaged name from a plain one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class wxFileInputStream;
class wxMBConv;
class wxString;

struct StoredEntryName {
  std::string bytes;        // as stored, no conversion
  bool flaggedUtf8 = false;  // general purpose flag bit 11
};

// Walks the central directory record by record, in the order the toolkit's
// reader delivers entries of a seekable archive.
class CentralDirectoryNames {
 public:
  explicit CentralDirectoryNames(const wxString& zipPath);
  ~CentralDirectoryNames();
  CentralDirectoryNames(const CentralDirectoryNames&) = delete;
  CentralDirectoryNames& operator=(const CentralDirectoryNames&) = delete;

  // False when the archive has no readable central directory.
  bool ok() const { return ok_; }
  // The next record's name; false after the last record or on damage.
  bool Next(StoredEntryName& out);

 private:
  bool Locate();

  std::unique_ptr<wxFileInputStream> file_;
  bool ok_ = false;
  std::uint64_t position_ = 0;
  std::uint64_t remaining_ = 0;
};

// The name as UTF-8 text. A name without the UTF-8 flag that is no UTF-8 is
// read in code page 437, the format's default, as zip tools on Windows write
// names in the OEM code page. Empty for a flagged name that is no UTF-8.
std::optional<std::string> DecodedEntryName(const StoredEntryName& name);

// The conversion to give the toolkit's archive reader: it reads names without
// the UTF-8 flag through it (flagged ones as UTF-8 itself), and so reads
// every name as DecodedEntryName does.
wxMBConv& UnflaggedNameConversion();
