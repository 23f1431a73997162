// The progress of a long step on the console: on a terminal one line redrawn
// in place a few times a second; in a pipe or a log a plain line at each
// quarter of a large step, so a log keeps a few lines and never one per file.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace publish {

// Whether stream is a terminal (on Windows: a console) a person watches.
bool IsTerminal(std::FILE* stream);

class ProgressLine {
 public:
  // "Packing" and the totals the counts run up to.
  ProgressLine(std::FILE* stream, const std::string& what, unsigned long long totalFiles,
               unsigned long long totalBytes);
  // Clears a line left unfinished, so that an error starts on a line of its own.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Cheap enough for every chunk: it draws only when due.
  void Update(unsigned long long files, unsigned long long bytes);
  // Leaves the last state on the terminal, ended by a newline.
  void Finish();

 private:
  std::string Text() const;
  void Draw();

  std::FILE* stream_;
  std::string what_;
  unsigned long long totalFiles_;
  unsigned long long totalBytes_;
  unsigned long long files_ = 0;
  unsigned long long bytes_ = 0;
  bool terminal_;
  bool open_ = false;  // a line on the terminal waits for its end
  std::size_t drawnWidth_ = 0;
  int nextQuarter_ = 1;
  std::chrono::steady_clock::time_point lastDrawn_;
};

// One line on a terminal saying what a step without counts is doing, removed
// when the step ends; nothing elsewhere.
class StatusLine {
 public:
  StatusLine(std::FILE* stream, const std::string& text);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

 private:
  std::FILE* stream_;
  std::size_t width_ = 0;
};

}  // namespace publish
