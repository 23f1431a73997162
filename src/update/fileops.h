// The file operations of the installation transaction and of its
// recovery: each one counted (a test build can crash at the Nth), each move
// and removal retried while another program holds the file for a moment,
// and folders flushed so that renames reach the disk.
#pragma once

#include <optional>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>

// Counts one file operation; in a test build the Nth ends the process as a
// crash would (TESSALINE_TEST_CRASH_AT_OPERATION).
void NextOperation();
// A test build's pause at the named point of the run, when asked for: the
// file TESSALINE_TEST_PAUSE_FILE is made, and the run goes on once the test
// removes it, or ends as a crash would once the test writes "crash" into it.
void PauseForTests(const char* point);

// dir/relative, both UTF-8.
boost::filesystem::path PathIn(const std::string& dir, const std::string& relative);
// Whether anything (a link included) is at path; false when it cannot be told.
bool Exists(const boost::filesystem::path& path);
// Whether this process runs from the file at path (by any of its names);
// false when it cannot be told.
bool RunsFromFile(const boost::filesystem::path& path);

// Moves from to to, never by a copy; replace only where the file at to is
// one the transaction put there or backed up. Throws filesystem_error.
void Move(const boost::filesystem::path& from, const boost::filesystem::path& to, bool replace);
// Puts source in the place of target and keeps target as saved. With
// keepName (and always on POSIX) target names a file at every moment, where
// the system allows. Throws filesystem_error.
void Replace(const boost::filesystem::path& target, const boost::filesystem::path& saved,
             const boost::filesystem::path& source, bool keepName);
// Removes a file or an empty folder, or a whole tree, when it is there;
// the error that stayed after the retries, if any.
boost::system::error_code TryRemoving(const boost::filesystem::path& path, bool wholeTree);
// The same, throwing filesystem_error when it stays.
void RemoveFile(const boost::filesystem::path& path);
void RemoveTree(const boost::filesystem::path& path);
// Removes a folder the update made; false (and the folder kept) when it
// holds something now. Throws filesystem_error on another failure.
bool RemoveAddedFolder(const boost::filesystem::path& folder);
// Makes one folder; throws filesystem_error.
void MakeFolder(const boost::filesystem::path& folder);
// Has folder's names on the disk; throws std::runtime_error when it cannot.
void Flush(const boost::filesystem::path& folder);
void FlushAll(const std::set<boost::filesystem::path>& folders);
// The file's bytes; nullopt when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const boost::filesystem::path& path);
