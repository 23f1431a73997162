#include "update/zipnames.h"

#include <wx/log.h>
#include <wx/string.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <vector>

namespace {

constexpr std::uint32_t kEndMagic = 0x06054b50;
constexpr std::uint32_t kZip64LocatorMagic = 0x07064b50;
constexpr std::uint32_t kZip64EndMagic = 0x06064b50;
constexpr std::uint32_t kCentralMagic = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kMaxCommentLength = 65535;
constexpr std::uint16_t kUtf8Flag = 0x0800;

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(Le32(p)) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}

bool ReadAt(wxFileInputStream& file, std::uint64_t offset, void* out, std::size_t length) {
  if (file.SeekI(static_cast<wxFileOffset>(offset)) == wxInvalidOffset) return false;
  return file.Read(out, length).LastRead() == length;
}

}  // namespace

CentralDirectoryNames::CentralDirectoryNames(const wxString& zipPath) {
  wxLogNull quiet;
  file_.reset(new wxFileInputStream(zipPath));
  ok_ = file_->IsOk() && Locate();
}

CentralDirectoryNames::~CentralDirectoryNames() = default;

// Finds the directory where the toolkit's reader does: the end record is
// searched from the end of the file back over the longest comment; the
// directory is at its stated offset or, for an archive behind a
// self-extractor, right before the end record.
bool CentralDirectoryNames::Locate() {
  const wxFileOffset length = file_->GetLength();
  if (length < static_cast<wxFileOffset>(kEndSize)) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(length);
  const std::size_t tailLength = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kMaxCommentLength));
  std::vector<unsigned char> tail(tailLength);
  const std::uint64_t tailStart = size - tailLength;
  if (!ReadAt(*file_, tailStart, tail.data(), tail.size())) return false;
  std::size_t at = tail.size() - kEndSize + 1;
  do {
    --at;
    if (Le32(&tail[at]) == kEndMagic) break;
  } while (at > 0);
  if (Le32(&tail[at]) != kEndMagic) return false;
  const std::uint64_t endPosition = tailStart + at;
  if (endPosition + kEndSize > size) return false;
  const unsigned char* end = &tail[at];
  std::uint64_t entries = Le16(end + 10);
  std::uint64_t directorySize = Le32(end + 12);
  std::uint64_t directoryOffset = Le32(end + 16);

  unsigned char locator[kZip64LocatorSize];
  if (endPosition >= kZip64LocatorSize && ReadAt(*file_, endPosition - kZip64LocatorSize, locator, sizeof locator) &&
      Le32(locator) == kZip64LocatorMagic) {
    unsigned char record[kZip64EndSize];
    if (!ReadAt(*file_, Le64(locator + 8), record, sizeof record) || Le32(record) != kZip64EndMagic) return false;
    entries = Le64(record + 32);
    directorySize = Le64(record + 40);
    directoryOffset = Le64(record + 48);
  }
  remaining_ = entries;
  if (entries == 0) return true;

  unsigned char magic[4];
  if (ReadAt(*file_, directoryOffset, magic, 4) && Le32(magic) == kCentralMagic) {
    position_ = directoryOffset;
    return true;
  }
  if (directorySize <= endPosition && ReadAt(*file_, endPosition - directorySize, magic, 4) &&
      Le32(magic) == kCentralMagic) {
    position_ = endPosition - directorySize;
    return true;
  }
  return false;
}

bool CentralDirectoryNames::Next(StoredEntryName& out) {
  if (!ok_ || remaining_ == 0) return false;
  unsigned char header[kCentralSize];
  if (!ReadAt(*file_, position_, header, sizeof header) || Le32(header) != kCentralMagic) {
    ok_ = false;
    return false;
  }
  const std::size_t nameLength = Le16(header + 28);
  out.bytes.assign(nameLength, '\0');
  if (nameLength > 0 && file_->Read(&out.bytes[0], nameLength).LastRead() != nameLength) {
    ok_ = false;
    return false;
  }
  out.flaggedUtf8 = (Le16(header + 8) & kUtf8Flag) != 0;
  position_ += kCentralSize + nameLength + Le16(header + 30) + Le16(header + 32);
  --remaining_;
  return true;
}

bool IsValidUtf8(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    std::size_t follow;
    std::uint32_t code;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (bytes.size() - i <= follow) return false;
    for (std::size_t k = 1; k <= follow; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((follow == 2 && code < 0x800) || (follow == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += follow + 1;
  }
  return true;
}
