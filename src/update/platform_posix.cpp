// The portability layer on Linux: the version resource is read from the PE
// file itself, WinExec becomes a detached fork and exec (Windows images go
// through wine), and the rest maps onto /proc and _exit.
#include "update/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- Reading a PE file ------------------------------------------------------

// PE fields are little-endian whatever the machine reading them.
std::uint16_t LoadU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t LoadU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Every read of the file goes through here and is checked against its size,
// so no field of a damaged file can send a read outside it.
class FileReader {
 public:
  explicit FileReader(const std::string& path) {
    // O_NONBLOCK: a FIFO put where the executable should be must not hang us.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileReader() {
    if (fd_ >= 0) close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Holds(std::uint64_t offset, std::uint64_t length) const { return offset <= size_ && length <= size_ - offset; }

  bool Read(std::uint64_t offset, void* out, std::uint64_t length) const {
    if (fd_ < 0 || !Holds(offset, length)) return false;
    auto* dest = static_cast<unsigned char*>(out);
    while (length > 0) {
      ssize_t got = pread(fd_, dest, length, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // the file shrank under us
      dest += got;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  bool U16(std::uint64_t offset, std::uint16_t& value) const {
    unsigned char b[2];
    if (!Read(offset, b, 2)) return false;
    value = LoadU16(b);
    return true;
  }
  bool U32(std::uint64_t offset, std::uint32_t& value) const {
    unsigned char b[4];
    if (!Read(offset, b, 4)) return false;
    value = LoadU32(b);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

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

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The file of that name in the updater's own directory; empty when there is none.
std::string BesideUpdater(const std::string& name) {
  const std::string self = RunningExecutablePath();
  if (self.empty()) return {};
  const std::string beside = DirectoryOf(self) + "/" + name;
  return IsRegularFile(beside) ? beside : std::string();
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

// ---- Starting programs ------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsExecutableFile(const std::string& path) { return IsRegularFile(path) && access(path.c_str(), X_OK) == 0; }

// A Windows image the system cannot run itself; wine can.
bool IsWindowsImage(const std::string& path) {
  FileReader file(path);
  unsigned char magic[2];
  return file.ok() && file.Read(0, magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

// A program on PATH; empty entries are passed over, so the current directory
// is never searched by accident.
std::string SearchPath(const std::string& name, bool acceptWindowsImage) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) {
      const std::string candidate = list.substr(start, end - start) + "/" + name;
      if (IsExecutableFile(candidate) || (acceptWindowsImage && IsWindowsImage(candidate)))
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

// The file a program name of a command line stands for; empty when it is
// nowhere to be found.
std::string LocateProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string beside = BesideUpdater(name);
  return beside.empty() ? SearchPath(name, true) : beside;
}

unsigned ExecErrorToResult(int error, const std::string& program) {
  switch (error) {
    case ENOENT: {
      struct stat st;
      const bool dirExists = stat(DirectoryOf(program).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      return dirExists ? kRunFileNotFound : kRunPathNotFound;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kRunPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kRunAccessDenied;
    case ENOMEM:
    case EAGAIN:
    case E2BIG:
    case EMFILE:
    case ENFILE:
      return kRunOutOfResources;
    default:
      return kRunBadFormat;
  }
}

// Marks every descriptor from 3 up close-on-exec: the started program must
// not hold our pipes or sockets open (a reader waiting for the updater's
// output to end would otherwise wait for the application too). Only
// async-signal-safe calls: this runs in a child of a threaded process.
void CloseDescriptorsOnExec() {
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

void WriteError(int fd, int error) {
  while (write(fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
}

// Runs program with argv in a grandchild that init adopts, so it outlives us
// and never lingers as our zombie. The grandchild reports a failed exec
// through a close-on-exec pipe; end of file on it means the exec happened.
unsigned StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the children need is made before fork: after it, in a
  // threaded process, only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* path = program.c_str();

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return kRunOutOfResources;
  const pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return kRunOutOfResources;
  }
  if (child == 0) {
    close(report[0]);
    setsid();  // out of our session and process group: signals to us do not reach it
    const pid_t grandchild = fork();
    if (grandchild < 0) {
      WriteError(report[1], errno);
      _exit(1);
    }
    if (grandchild > 0) _exit(0);

    struct sigaction defaults;
    std::memset(&defaults, 0, sizeof defaults);
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Windows gives the program no handles of ours, and a hidden window
    // shows nothing: its standard streams go nowhere.
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) {
      WriteError(report[1], errno);
      _exit(127);
    }
    for (int fd = 0; fd <= 2; ++fd) dup2(devNull, fd);
    if (devNull > 2) close(devNull);
    CloseDescriptorsOnExec();
    execv(path, argv.data());
    WriteError(report[1], errno);
    _exit(127);
  }

  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return ExecErrorToResult(error, program);
  if (got != 0) return kRunOutOfResources;
  return kRunStarted;
}

}  // namespace

// ---- Version resources --------------------------------------------------------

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

// ---- Command lines --------------------------------------------------------------

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n) return args;

  // The program name is a path: quotes group, backslashes are plain.
  std::string program;
  bool quoted = false;
  for (; i < n; ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(line[i])) {
      break;
    } else {
      program += line[i];
    }
  }
  args.push_back(program);

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) break;
    std::string arg;
    bool inQuotes = false;
    while (i < n && (inQuotes || !IsBlank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t count = 0;
        while (i < n && line[i] == '\\') ++count, ++i;
        if (i < n && line[i] == '"') {
          // 2n backslashes and a quote: n backslashes, the quote delimits;
          // 2n+1: n backslashes and a literal quote.
          arg.append(count / 2, '\\');
          if (count % 2 == 1) arg += '"', ++i;
        } else {
          arg.append(count, '\\');
        }
      } else if (line[i] == '"') {
        if (inQuotes && i + 1 < n && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote, still quoted
          i += 2;
        } else {
          inQuotes = !inQuotes;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

unsigned RunCommandLine(const std::string& commandLine, int) {
  std::vector<std::string> args = SplitCommandLine(commandLine);
  if (args.empty() || args[0].empty()) return kRunFileNotFound;
  const std::string program = LocateProgram(args[0]);
  if (program.empty()) return kRunFileNotFound;
  if (IsWindowsImage(program)) {
    const std::string wine = SearchPath("wine", false);
    if (wine.empty()) return kRunBadFormat;
    args.insert(args.begin(), "wine");
    args[1] = program;
    return StartDetached(wine, args);
  }
  return StartDetached(program, args);
}

std::string RunningExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t got = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (got < 0) return {};
    if (static_cast<std::size_t>(got) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(got));
    buffer.resize(buffer.size() * 2);
  }
}

void ExitProcessNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
