// The version reader against damaged executables: every field of a PE file
// that the reader follows (header offsets, section table, resource
// directories, the version block's lengths) comes from the file.
#include "update/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The reader takes a path, so each input becomes a file; memory-backed where
// the system offers it, so the disk sets no pace.
std::string& InputPath() {
  static std::string path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = "/dev/shm";
  const std::string dir = access(shm, W_OK) == 0 ? shm : "/tmp";
  InputPath() = dir + "/tessaline-pe-fuzz-" + std::to_string(getpid()) + ".exe";
  std::atexit([] { unlink(InputPath().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The block parser also meets the raw input, so its length checks are
  // tried without a valid PE around them.
  FixedFileVersion fixed;
  QueryFixedFileInfo(std::vector<unsigned char>(data, data + size), fixed);

  std::FILE* file = std::fopen(InputPath().c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  const std::uint32_t resourceSize = VersionResourceSize(InputPath());
  if (resourceSize == 0) return 0;
  // A resource always lies inside the file it was found in.
  if (resourceSize > size) std::abort();
  std::vector<unsigned char> block;
  if (!ReadVersionResource(InputPath(), resourceSize, block) || block.size() != resourceSize) std::abort();
  QueryFixedFileInfo(block, fixed);
  return 0;
}
