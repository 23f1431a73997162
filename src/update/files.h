// Files found by a wildcard below a folder, copied over another keeping their
// places (the plain copy the transaction replaced), and files or folders
// removed, with their console lines.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

// Files below dir whose names fully match the wildcard. Throws
// boost::xpressive::regex_error for a wildcard that is no valid expression,
// boost::filesystem::filesystem_error when the walk fails.
std::vector<boost::filesystem::path> FindFiles(const boost::filesystem::path& dir, const std::string& pattern);
// The regular expression text a wildcard stands for.
std::string WildcardToRegex(const std::string& pattern);
// True when the path existed and was removed; throws filesystem_error.
bool DeletePath(std::string path);

// Whether this process can create, rename and delete a file in dir, as an
// installation needs; false (and nothing left behind) when any step fails.
bool CanWriteFolder(const std::string& dir);

// Copies the files below fromDir that match the wildcard over toDir,
// keeping relative places. Number of files copied; throws
// boost::filesystem::filesystem_error.
unsigned CopyFiles(const boost::filesystem::path& fromDir, const std::string& toDir, const std::string& pattern);
