// The console lines, and the updater's log file: every console line of every
// run, with the time and the process, where the publisher can ask a user to
// look. The console lines themselves are not changed by it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

inline constexpr const char kLogFileName[] = "TessalineUpdater.log";
// The log is renamed to "<name>.1" (replacing the previous one) before it
// would grow past this, so the two together stay below 2 MiB.
inline constexpr std::uint64_t kLogRotateBytes = 1024 * 1024;

// The user's folder for the log, UTF-8: %LOCALAPPDATA%\Tessaline on Windows,
// $XDG_STATE_HOME/tessaline or ~/.local/state/tessaline elsewhere; empty when
// none can be told.
std::string DefaultLogDirectory();

// Makes directory when it is missing and appends the lines of this process
// to the log file in it from now on; false when the file cannot be opened,
// and the updater then runs without a log.
bool StartLog(const std::string& directory);
// Closes the log; later lines are not logged.
void StopLog();

// Appends line to the log with its time and process id; does nothing without
// a started log. A failed write is dropped: a log never stops the updater.
void LogLine(const std::string& line);
// Writes one console line followed by a newline and flushes the stream.
void PrintLine(std::FILE* stream, const std::string& line);

// This process's id, as the log lines show it.
unsigned long ProcessId();

// seconds as UTC calendar time, written by strftime's format.
std::string UtcText(std::time_t seconds, const char* format);

// "2026-01-31T23:59:59.123Z [4242] line": UTC, milliseconds, process id.
std::string FormatLogLine(std::chrono::system_clock::time_point when, unsigned long pid, const std::string& line);
