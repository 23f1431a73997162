// The installation of a downloaded package: its name and its signature
// checked, its archive extracted, and its files installed as one transaction.
#pragma once

#include <string>

// Whether fileName is a bare "<stem>.zip" that stays in the directory it is
// joined to.
bool IsPlainPackageName(const std::string& fileName);
// The running updater's directory, without a separator at its end.
std::string ExecutableDirectory();
// False when the package fails the digest check (after the user closed the
// box). Throws std::runtime_error when the package cannot be extracted or
// installed whole: the installation is then as it was, and neither the
// archive nor the extracted folder stays.
bool InstallPackage(std::string fileName);
// InstallPackage for the installation in exeDir (no separator at its end).
bool InstallPackageIn(const std::string& exeDir, std::string fileName);
