#include "tools/publish/progress.h"

#include "tools/publish/core.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace publish {

namespace {

// At most four redraws a second: enough to see it move, little to scroll
// past in a terminal's recording.
constexpr std::chrono::milliseconds kRedrawEvery(250);
// Smaller work is done before a line about it would help anyone reading a
// log; its lines would only crowd out the ones that matter.
constexpr unsigned long long kPlainLinesFromBytes = 16ull << 20;

}  // namespace

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  // _isatty says yes to any character device, NUL included; only a console
  // answers GetConsoleMode.
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  DWORD mode = 0;
  return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
#else
  return isatty(fileno(stream)) == 1;
#endif
}

namespace {

void ClearLine(std::FILE* stream, std::size_t width) {
  std::fputs(("\r" + std::string(width, ' ') + "\r").c_str(), stream);
  std::fflush(stream);
}

}  // namespace

StatusLine::StatusLine(std::FILE* stream, const std::string& text) : stream_(stream) {
  if (!IsTerminal(stream)) return;
  std::fputs(("\r" + text).c_str(), stream_);
  std::fflush(stream_);
  width_ = text.size();
}

StatusLine::~StatusLine() {
  if (width_) ClearLine(stream_, width_);
}

ProgressLine::ProgressLine(std::FILE* stream, const std::string& what, unsigned long long totalFiles,
                           unsigned long long totalBytes)
    : stream_(stream), what_(what), totalFiles_(totalFiles), totalBytes_(totalBytes), terminal_(IsTerminal(stream)) {
  if (terminal_) Draw();
}

ProgressLine::~ProgressLine() {
  if (open_) ClearLine(stream_, drawnWidth_);
}

std::string ProgressLine::Text() const {
  const unsigned long long percent =
      totalBytes_ ? bytes_ * 100 / totalBytes_ : totalFiles_ ? files_ * 100 / totalFiles_ : 100;
  return what_ + ": " + std::to_string(files_) + " of " + std::to_string(totalFiles_) +
         (totalFiles_ == 1 ? " file, " : " files, ") + HumanSize(bytes_) + " of " + HumanSize(totalBytes_) + " (" +
         std::to_string(percent > 100 ? 100 : percent) + "%)";
}

void ProgressLine::Draw() {
  const std::string text = Text();
  // Blanks over what a longer line before left standing.
  const std::string padding(drawnWidth_ > text.size() ? drawnWidth_ - text.size() : 0, ' ');
  std::fputs(("\r" + text + padding).c_str(), stream_);
  std::fflush(stream_);
  drawnWidth_ = text.size();
  open_ = true;
  lastDrawn_ = std::chrono::steady_clock::now();
}

void ProgressLine::Update(unsigned long long files, unsigned long long bytes) {
  files_ = files;
  bytes_ = bytes;
  if (terminal_) {
    if (std::chrono::steady_clock::now() - lastDrawn_ >= kRedrawEvery) Draw();
    return;
  }
  if (totalBytes_ < kPlainLinesFromBytes || nextQuarter_ > 3 || bytes_ * 4 < totalBytes_ * static_cast<unsigned long long>(nextQuarter_))
    return;
  while (nextQuarter_ <= 3 && bytes_ * 4 >= totalBytes_ * static_cast<unsigned long long>(nextQuarter_))
    ++nextQuarter_;
  std::fputs((Text() + "\n").c_str(), stream_);
  std::fflush(stream_);
}

void ProgressLine::Finish() {
  if (!terminal_) return;
  Draw();
  std::fputs("\n", stream_);
  std::fflush(stream_);
  open_ = false;
}

}  // namespace publish
