// The portability layer on Linux for the run as a whole: the installation's
// updater lock is a flock on the installation folder itself, and there is no
// elevation prompt.
#include "update/platform.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

int lockedFolder = -1;

}  // namespace

LockOutcome LockInstallation(const std::string& installDir) {
  // The folder, not a file in it: opening it needs no right to write, and
  // the lock leaves nothing behind in the installation.
  const int fd = open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LockOutcome::Unavailable;
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    if (lockedFolder >= 0) close(lockedFolder);
    lockedFolder = fd;
    return LockOutcome::Held;
  }
  const int error = errno;
  close(fd);
  return error == EWOULDBLOCK ? LockOutcome::Taken : LockOutcome::Unavailable;
}

void UnlockInstallation() {
  if (lockedFolder < 0) return;
  close(lockedFolder);  // closing the last descriptor releases the flock
  lockedFolder = -1;
}

ElevationOutcome RunElevatedCopy(const std::string& program, const std::string& arguments, unsigned long& exitCode) {
  (void)program;
  (void)arguments;
  exitCode = 0;
  return ElevationOutcome::Unavailable;
}

unsigned long CurrentProcessId() { return static_cast<unsigned long>(getpid()); }

bool StartCopyOfThisProgram(const std::string& copyPath, const std::string& arguments, unsigned long handTo,
                            std::uint32_t& handed, const std::function<void()>& beforeItRuns) {
  (void)copyPath;
  (void)arguments;
  (void)handTo;
  (void)beforeItRuns;
  handed = 0;
  return false;
}

bool WaitForHandedProcess(std::uint32_t handle, unsigned long& exitCode) {
  (void)handle;
  exitCode = 0;
  return false;
}
