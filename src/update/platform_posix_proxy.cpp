// The system's proxy setting on POSIX: there is none beside the environment
// variables (http_proxy, https_proxy, all_proxy, no_proxy), which libcurl
// reads on its own.
#include "update/platform.h"

SystemProxySetting SystemProxySettingFor(const std::string&) { return {}; }
