#include "update/zipnames.h"

#include "update/utf8.h"

#include <wx/log.h>
#include <wx/strconv.h>
#include <wx/string.h>
#include <wx/wfstream.h>

#include <algorithm>
#include <cstring>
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

// Code page 437 to Unicode: ASCII below 0x80 (control bytes included, as
// Windows converts them, so the name checks still see them), then IBM's
// accented letters, box drawing and Greek and mathematical signs.
constexpr char16_t kCodePage437[256] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,  // 0x00
    0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,  // 0x08
    0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,  // 0x10
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,  // 0x18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 0x28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 0x38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 0x48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 0x50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 0x58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 0x68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 0x70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,  // 0x78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// A name without the UTF-8 flag: many tools store UTF-8 without setting it,
// so bytes that are UTF-8 are read as such; only others are code page 437.
std::string UnflaggedNameText(const std::string& bytes) {
  if (IsValidUtf8(bytes)) return bytes;
  std::string text;
  for (char c : bytes) AppendUtf8(text, kCodePage437[static_cast<unsigned char>(c)]);
  return text;
}

// What the toolkit's reader calls for a name without the flag: the text of
// UnflaggedNameText as wide characters (UTF-16 where wchar_t has 16 bits).
class UnflaggedNameConv : public wxMBConv {
 public:
  size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src, size_t srcLen = wxNO_LEN) const override {
    // Without a length the source ends at its NUL, which is converted and
    // counted too.
    if (srcLen == wxNO_LEN) srcLen = std::strlen(src) + 1;
    const std::string text = UnflaggedNameText(std::string(src, srcLen));
    std::vector<wchar_t> wide;
    std::size_t at = 0;
    char32_t code;
    while (NextCodePoint(text, at, code)) {
      if (sizeof(wchar_t) == 2 && code >= 0x10000) {
        wide.push_back(static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10)));
        wide.push_back(static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
      } else {
        wide.push_back(static_cast<wchar_t>(code));
      }
    }
    if (dst) {
      if (dstLen < wide.size()) return wxCONV_FAILED;
      std::copy(wide.begin(), wide.end(), dst);
    }
    return wide.size();
  }
  // The reader never writes names; a writer would get UTF-8.
  size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src, size_t srcLen = wxNO_LEN) const override {
    return wxConvUTF8.FromWChar(dst, dstLen, src, srcLen);
  }
  wxMBConv* Clone() const override { return new UnflaggedNameConv; }
};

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

std::optional<std::string> DecodedEntryName(const StoredEntryName& name) {
  if (!name.flaggedUtf8) return UnflaggedNameText(name.bytes);
  if (!IsValidUtf8(name.bytes)) return std::nullopt;
  return name.bytes;
}

wxMBConv& UnflaggedNameConversion() {
  static UnflaggedNameConv conversion;
  return conversion;
}
