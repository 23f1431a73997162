// The portability layer on Linux, for version resources: they are read from
// the PE file itself, as Windows' loader would find them.
#include "update/platform.h"

#include "update/platform_posix.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kFixedFileInfoSize = 13 * 4;

struct Section {
  std::uint32_t virtualAddress;
  std::uint32_t virtualSize;
  std::uint32_t rawSize;
  std::uint32_t rawPointer;
};

// The headers of a PE image as far as finding its resources needs them.
class PeImage {
 public:
  explicit PeImage(const FileReader& file) : file_(file) {}

  bool Load() {
    unsigned char mz[2];
    std::uint32_t peOffset = 0;
    if (!file_.Read(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z' || !file_.U32(0x3C, peOffset)) return false;
    unsigned char signature[4];
    if (!file_.Read(peOffset, signature, 4) || std::memcmp(signature, "PE\0\0", 4) != 0) return false;
    const std::uint64_t coff = std::uint64_t{peOffset} + 4;
    std::uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
    if (!file_.U16(coff + 2, sectionCount) || !file_.U16(coff + 16, optionalSize)) return false;
    const std::uint64_t optional = coff + 20;
    if (!file_.U16(optional, magic)) return false;
    std::uint64_t countField = 0;
    if (magic == kPe32Magic)
      countField = 92;
    else if (magic == kPe32PlusMagic)
      countField = 108;
    else
      return false;
    // The directory count and the directories must lie inside the optional
    // header the file declares, or a short header would be read past.
    std::uint32_t directoryCount = 0;
    const std::uint64_t resourceEntry = countField + 4 + kResourceDirectoryIndex * 8;
    if (resourceEntry + 8 > optionalSize || !file_.U32(optional + countField, directoryCount) ||
        directoryCount <= kResourceDirectoryIndex)
      return false;
    if (!file_.U32(optional + resourceEntry, resourceRva_) || resourceRva_ == 0) return false;

    const std::uint64_t tableOffset = optional + optionalSize;
    if (!file_.Holds(tableOffset, std::uint64_t{sectionCount} * kSectionHeaderSize)) return false;
    std::vector<unsigned char> table(std::size_t{sectionCount} * kSectionHeaderSize);
    if (!file_.Read(tableOffset, table.data(), table.size())) return false;
    sections_.reserve(sectionCount);
    for (std::size_t i = 0; i < sectionCount; ++i) {
      const unsigned char* header = table.data() + i * kSectionHeaderSize;
      const Section section{LoadU32(header + 12), LoadU32(header + 8), LoadU32(header + 16), LoadU32(header + 20)};
      // Windows will not map an image whose sections run past the end of
      // the file: a download cut short has no version either.
      if (section.rawSize > 0 && !file_.Holds(section.rawPointer, section.rawSize)) return false;
      sections_.push_back(section);
    }
    return true;
  }

  std::uint32_t resourceRva() const { return resourceRva_; }

  // File offset of the bytes [rva, rva + length) when all of them stand in
  // one section's data in the file; false for anything else (an address
  // outside every section, or one in the zero-filled tail of a section).
  bool RvaToOffset(std::uint64_t rva, std::uint64_t length, std::uint64_t& offset) const {
    for (const Section& s : sections_) {
      const std::uint64_t mapped = s.virtualSize == 0 ? s.rawSize : std::min(s.virtualSize, s.rawSize);
      if (rva >= s.virtualAddress && length <= mapped && rva - s.virtualAddress <= mapped - length) {
        offset = std::uint64_t{s.rawPointer} + (rva - s.virtualAddress);
        return true;
      }
    }
    return false;
  }

  bool ReadRva(std::uint64_t rva, void* out, std::uint64_t length) const {
    std::uint64_t offset = 0;
    return RvaToOffset(rva, length, offset) && file_.Read(offset, out, length);
  }

 private:
  const FileReader& file_;
  std::uint32_t resourceRva_ = 0;
  std::vector<Section> sections_;
};

struct ResourceEntry {
  std::uint32_t name;
  std::uint32_t target;  // offset from the start of the resources
};

// The entries of the resource directory at offset (from the start of the
// resources); false when it cannot be read whole.
bool ReadResourceDirectory(const PeImage& image, std::uint32_t offset, std::vector<ResourceEntry>& entries) {
  unsigned char header[16];
  const std::uint64_t base = std::uint64_t{image.resourceRva()} + offset;
  if (!image.ReadRva(base, header, sizeof header)) return false;
  const std::size_t count = std::size_t{LoadU16(header + 12)} + LoadU16(header + 14);
  std::vector<unsigned char> raw(count * 8);
  if (!image.ReadRva(base + sizeof header, raw.data(), raw.size())) return false;
  entries.clear();
  for (std::size_t i = 0; i < count; ++i) entries.push_back({LoadU32(&raw[i * 8]), LoadU32(&raw[i * 8 + 4])});
  return true;
}

struct ResourceLocation {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

// The version resource: type RT_VERSION, its first name, that name's first
// language. The walk goes exactly three levels down, so a directory that
// points back at itself or an ancestor cannot make it loop.
bool FindVersionResource(const FileReader& file, ResourceLocation& found) {
  PeImage image(file);
  if (!image.Load()) return false;
  std::vector<ResourceEntry> entries;
  if (!ReadResourceDirectory(image, 0, entries)) return false;
  auto type = std::find_if(entries.begin(), entries.end(),
                           [](const ResourceEntry& e) { return e.name == kRtVersion; });
  if (type == entries.end() || !(type->target & kSubdirectoryFlag)) return false;
  if (!ReadResourceDirectory(image, type->target & ~kSubdirectoryFlag, entries) || entries.empty() ||
      !(entries[0].target & kSubdirectoryFlag))
    return false;
  if (!ReadResourceDirectory(image, entries[0].target & ~kSubdirectoryFlag, entries) || entries.empty() ||
      (entries[0].target & kSubdirectoryFlag))
    return false;
  unsigned char dataEntry[16];
  if (!image.ReadRva(std::uint64_t{image.resourceRva()} + entries[0].target, dataEntry, sizeof dataEntry))
    return false;
  const std::uint32_t dataRva = LoadU32(dataEntry);
  found.size = LoadU32(dataEntry + 4);
  // A file cut short inside the resource has none, as for Windows' loader.
  return found.size > 0 && image.RvaToOffset(dataRva, found.size, found.offset) &&
         file.Holds(found.offset, found.size);
}

// Where the version of fileName is read from, as Windows' library search
// order would find it: beside the updater first, then the current directory.
std::string LocateVersionFile(const std::string& fileName) {
  if (fileName.find('/') != std::string::npos) return fileName;
  const std::string beside = BesideUpdater(fileName);
  return beside.empty() ? fileName : beside;
}

// Finds fileName's version resource and, with data, reads up to size bytes
// of it into data (zero-filled to size).
bool LoadVersionResource(const std::string& fileName, std::uint32_t& resourceSize,
                         std::vector<unsigned char>* data = nullptr, std::uint32_t size = 0) {
  if (fileName.empty()) return false;
  FileReader file(LocateVersionFile(fileName));
  ResourceLocation found;
  if (!file.ok() || !FindVersionResource(file, found)) return false;
  resourceSize = found.size;
  if (!data) return true;
  data->assign(size, 0);
  return file.Read(found.offset, data->data(), std::min(size, found.size));
}

}  // namespace

std::uint32_t VersionResourceSize(const std::string& fileName) {
  std::uint32_t size = 0;
  return LoadVersionResource(fileName, size) ? size : 0;
}

bool ReadVersionResource(const std::string& fileName, std::uint32_t size, std::vector<unsigned char>& block) {
  std::uint32_t resourceSize = 0;
  return size > 0 && LoadVersionResource(fileName, resourceSize, &block, size);
}

bool QueryFixedFileInfo(const std::vector<unsigned char>& block, FixedFileVersion& out) {
  // VS_VERSIONINFO: wLength, wValueLength, wType, the key "VS_VERSION_INFO"
  // in UTF-16 with its terminator, then the value on a 32-bit boundary. The
  // lengths are the file's word and are checked before they are believed.
  static const char key[] = "VS_VERSION_INFO";
  constexpr std::size_t keyOffset = 6;
  constexpr std::size_t keyBytes = sizeof key * 2;  // terminator included
  constexpr std::size_t valueOffset = (keyOffset + keyBytes + 3) & ~std::size_t{3};
  if (block.size() < valueOffset) return false;
  const std::size_t length = LoadU16(block.data());
  const std::size_t valueLength = LoadU16(block.data() + 2);
  if (length > block.size() || length < valueOffset + kFixedFileInfoSize || valueLength < kFixedFileInfoSize)
    return false;
  for (std::size_t i = 0; i < sizeof key; ++i)
    if (LoadU16(block.data() + keyOffset + 2 * i) != static_cast<unsigned char>(key[i])) return false;
  const unsigned char* fixed = block.data() + valueOffset;
  if (LoadU32(fixed) != kFixedFileInfoSignature) return false;
  out.fileVersionMS = LoadU32(fixed + 8);
  out.fileVersionLS = LoadU32(fixed + 12);
  return true;
}
