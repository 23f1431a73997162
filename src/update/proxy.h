// The proxy a Windows proxy setting chooses for an address, read as WinHTTP
// reads it: the proxy list of the Internet Settings (or of a PAC script's
// answer) and its bypass list. Text only: the platform layer fetches the
// setting, the network layer hands the choice to libcurl.
#pragma once

#include <string>

// "host:port" of the proxy that proxyList names for url, or empty for a
// direct connection. proxyList holds entries separated by ";" or blanks,
// each "host[:port]" for every scheme or "scheme=host[:port]" for one (a
// missing port is 80, as in WinHTTP); an entry for url's scheme wins over one
// for every scheme. bypassList holds entries separated by ";" or blanks:
// "<local>" (a host name without a dot), or a host with "*" wildcards,
// optionally with "scheme://" before it and ":port" after it. Empty as well
// for an address that is not "scheme://host...", and when no entry applies.
std::string ChooseProxy(const std::string& proxyList, const std::string& bypassList, const std::string& url);
