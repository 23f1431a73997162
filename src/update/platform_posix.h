// What the POSIX files of the portability layer share: a reader of a file
// that checks every read against the file's size, and the files beside the
// updater. Not part of the layer's interface (platform.h).
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// PE fields are little-endian whatever the machine reading them.
inline std::uint16_t LoadU16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t LoadU32(const unsigned char* p) {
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

// The directory part of path: "." for a bare name, "/" for one at the root.
std::string DirectoryOf(const std::string& path);
// Whether path names a regular file, links followed; false when it cannot be told.
bool IsRegularFile(const std::string& path);
// The file of that name in the updater's own directory; empty when there is none.
std::string BesideUpdater(const std::string& name);
