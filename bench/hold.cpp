// Processor time of the progress thread while it holds at 99 waiting for the
// worker: the pacing loop as the updater runs it (its schedule up to 98 on a
// clock of its own, so only the hold takes real time), against the same loop
// holding with the 5 ms poll it used before, measured in the same run.
//
//   tessaline-bench-hold [SECONDS]   (default 10 s of hold for each)
#include "update/app.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace {

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The loop's processor share of one core over a hold of holdSeconds.
double HoldShare(bool poll, double holdSeconds) {
  downloadFinished.store(false);
  double cpu = 0;
  std::thread pacing([&] {
    PacingHooks hooks;
    PacingClock::time_point fake{};
    bool holding = false;
    hooks.now = [&] { return holding ? PacingClock::now() : fake; };
    hooks.sleepUntil = [&](PacingClock::time_point when) {
      if (!holding) fake = when;
    };
    hooks.networkOk = [] { return true; };
    hooks.downloadFinished = [] { return downloadFinished.load(); };
    hooks.waitForWorker = [&] {
      holding = true;
      const double start = ThreadCpuSeconds();
      if (poll) {
        while (!downloadFinished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        WaitForDownloadFinished();
      }
      cpu = ThreadCpuSeconds() - start;
      holding = false;
    };
    hooks.show = [](int) {};
    hooks.finish = [] {};
    hooks.reportFailure = [] {};
    RunPacing(hooks);
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(holdSeconds));
  downloadFinished.store(true);
  NotifyDownloadFinished();
  pacing.join();
  return cpu / holdSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: tessaline-bench-hold [SECONDS]\n");
    return 2;
  }
  const double polled = HoldShare(true, seconds);
  const double waited = HoldShare(false, seconds);
  std::printf("hold at 99 over %.1f s: event wait %.4f %% of a core, 5 ms poll (baseline) %.4f %%, ratio %.4f\n",
              seconds, waited * 100, polled * 100, polled > 0 ? waited / polled : 0.0);
  std::printf("target: event wait below 0.1 %% of a core: %s\n", waited < 0.001 ? "met" : "NOT met");
  return 0;
}
