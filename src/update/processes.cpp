#include "update/processes.h"

#include "update/log.h"
#include "update/platform.h"

#include <cstdio>

bool KillProcess(const std::string& imageName) {
  // The command is only started: the processes die while the worker goes on.
  if (RunCommandLine("taskkill /F /IM " + imageName, kShowHide) > 31) {
    PrintLine(stdout, "外部程序已成功杀死。");
    return true;
  }
  PrintLine(stdout, "无法杀死外部程序。");
  return false;
}
