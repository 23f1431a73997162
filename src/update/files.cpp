#include "update/files.h"

#include "update/log.h"
#include "update/paths.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem.hpp>
#include <boost/xpressive/xpressive_dynamic.hpp>

#include <cstdio>
#include <string>

namespace {

// Compiled wildcards, kept for the life of the process so each is translated
// once. The function-local static makes concurrent first calls safe; later
// lookups rely on FindFiles being called from one thread at a time.
boost::xpressive::sregex_compiler& WildcardCache() {
  static boost::xpressive::sregex_compiler compiler;
  return compiler;
}

}  // namespace

std::string WildcardToRegex(const std::string& pattern) {
  std::string expression = pattern;
  boost::algorithm::replace_all(expression, ".", "\\.");
  boost::algorithm::replace_all(expression, "*", ".*");
  return expression;
}

std::vector<boost::filesystem::path> FindFiles(const boost::filesystem::path& dir, const std::string& pattern) {
  namespace fs = boost::filesystem;
  std::vector<fs::path> found;
  // No file has an empty name, and the cache cannot hold an unnamed entry.
  if (pattern.empty()) return found;

  boost::xpressive::sregex_compiler& cache = WildcardCache();
  boost::xpressive::sregex& expression = cache[pattern];
  // An empty slot is a wildcard not compiled yet, or one whose compilation
  // threw last time: either way, try again.
  if (expression.regex_id() == 0) expression = cache.compile(WildcardToRegex(pattern));

  if (!fs::exists(dir) || !fs::is_directory(dir)) return found;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    if (fs::is_directory(it->status())) continue;
    if (boost::xpressive::regex_match(it->path().filename().string(), expression)) found.push_back(it->path());
  }
  return found;
}

bool DeletePath(std::string path) {
  const boost::filesystem::path target(path);
  if (!boost::filesystem::exists(target)) {
    PrintLine(stdout, "File not found.");
    return false;
  }
  boost::filesystem::remove_all(target);
  PrintLine(stdout, "File deleted successfully.");
  return true;
}

bool CanWriteFolder(const std::string& dir) {
  namespace fs = boost::filesystem;
  if (dir.empty()) return false;
  // Named like the updater's other state, which a package may not carry;
  // the process id keeps two users' checks apart.
  const std::string base = dir + kPathSeparator + "~TessalineUpdater.write-check-" + std::to_string(ProcessId());
  const fs::path probe = PathOf(base);
  const fs::path renamed = PathOf(base + "-renamed");
  {
    File file = OpenUtf8File(base, "wb");
    if (!file) return false;
  }
  boost::system::error_code error;
  fs::rename(probe, renamed, error);
  if (error) {
    fs::remove(probe, error);
    return false;
  }
  fs::remove(renamed, error);
  return !error;
}

unsigned CopyFiles(const boost::filesystem::path& fromDir, const std::string& toDir, const std::string& pattern) {
  namespace fs = boost::filesystem;
  if (!fs::is_directory(fromDir)) {
    PrintLine(stdout, "The original file cannot be a file");
    return 0;
  }
  const std::vector<fs::path> files = FindFiles(fromDir, pattern);
  if (files.empty()) {
    PrintLine(stdout, "目录中没有文件,自动跳过拷贝");
    return 0;
  }

  const std::size_t fromLength = fromDir.string().size();
  for (const fs::path& file : files) {
    const std::string source = file.string();
    fs::path destination(toDir);
    destination /= fs::path(source.substr(fromLength));
    const fs::path parent = destination.parent_path();
    if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
    PrintLine(stdout, "源文件: " + source + " 拷贝到: " + toDir);
    if (fs::exists(destination)) fs::remove(destination);
    fs::copy_file(file, destination);
  }
  PrintLine(stdout, "拷贝总文件数: " + std::to_string(files.size()));
  return static_cast<unsigned>(files.size());
}
