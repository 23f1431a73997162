// Stopping the application: every running copy of an image ended at once.
#pragma once

#include <string>

// Force-terminates the running copies of imageName; false when the command
// could not be started.
bool KillProcess(const std::string& imageName);
