// The proxy a Windows proxy setting chooses for an address: the lists as the
// Internet Settings and PAC scripts hand them over, and the addresses the
// updater fetches.
#include <gtest/gtest.h>

#include "update/proxy.h"

#include <string>

namespace {

TEST(ChooseProxy, ReadsTheSettingAsWinHttpDoes) {
  struct Case {
    const char* name;
    std::string proxyList;
    std::string bypassList;
    std::string url;
    std::string proxy;  // empty: direct
  } cases[] = {
      {"no setting", "", "", "https://updates.example.com/Tessaline/version", ""},
      {"only blanks and separators", " ; ;", " ", "https://updates.example.com/", ""},
      {"one proxy for every scheme", "proxy.corp:8080", "", "https://updates.example.com/version", "proxy.corp:8080"},
      {"the probe over http too", "proxy.corp:8080", "", "http://www.wikipedia.org/", "proxy.corp:8080"},
      {"no port is WinHTTP's 80, not libcurl's 1080", "proxy.corp", "", "https://updates.example.com/", "proxy.corp:80"},
      {"http:// before the proxy", "http://proxy.corp:3128/", "", "https://updates.example.com/", "proxy.corp:3128"},
      {"credentials never come along", "user:secret@proxy.corp:3128", "", "https://updates.example.com/",
       "proxy.corp:3128"},
      {"an IPv6 proxy", "[fd00::1]:3128", "", "https://updates.example.com/", "[fd00::1]:3128"},
      {"per scheme: https", "http=web.corp:80;https=secure.corp:443", "", "https://updates.example.com/",
       "secure.corp:443"},
      {"per scheme: http", "http=web.corp:80;https=secure.corp:443", "", "http://www.wikipedia.org/", "web.corp:80"},
      {"per scheme, blank separated, any case", "HTTP=web.corp:80  HTTPS=secure.corp:443", "",
       "HTTPS://Updates.Example.com/", "secure.corp:443"},
      {"no entry for the scheme goes direct", "http=web.corp:80", "", "https://updates.example.com/", ""},
      {"only a SOCKS entry goes direct, as in WinHTTP", "socks=socks.corp:1080", "", "https://updates.example.com/",
       ""},
      {"the scheme's own entry wins over one for every scheme", "any.corp:8080;https=secure.corp:443", "",
       "https://updates.example.com/", "secure.corp:443"},
      {"the entry for every scheme where the scheme has none", "http=web.corp:80;any.corp:8080", "",
       "https://updates.example.com/", "any.corp:8080"},
      {"a damaged entry is passed over", "proxy.corp:99999;spare.corp:8080", "", "https://updates.example.com/",
       "spare.corp:8080"},
      {"a proxy of another kind is passed over", "socks://socks.corp:1080", "", "https://updates.example.com/", ""},
      {"a host with characters no host has", "proxy\"corp:80", "", "https://updates.example.com/", ""},

      // Bypass lists.
      {"<local>: a name without a dot", "proxy.corp:8080", "<local>", "http://fileserver/Tessaline/version", ""},
      {"<local>: not a name with a dot", "proxy.corp:8080", "<local>", "https://updates.example.com/",
       "proxy.corp:8080"},
      {"<local>: not an IP address", "proxy.corp:8080", "<LOCAL>", "http://127.0.0.1:8080/", "proxy.corp:8080"},
      {"<local>: not an IPv6 literal", "proxy.corp:8080", "<local>", "http://[::1]:8080/", "proxy.corp:8080"},
      {"a host named as it is", "proxy.corp:8080", "updates.example.com", "https://updates.example.com/v", ""},
      {"host names compare without case", "proxy.corp:8080", "Updates.Example.COM",
       "https://UPDATES.example.com/v", ""},
      {"a wildcard domain", "proxy.corp:8080", "*.example.com", "https://updates.example.com/", ""},
      {"a wildcard domain is not its parent", "proxy.corp:8080", "*.example.com", "https://example.com/",
       "proxy.corp:8080"},
      {"a wildcard address range", "proxy.corp:8080", "10.*;192.168.*", "https://192.168.4.20/version", ""},
      {"a wildcard in the middle", "proxy.corp:8080", "upd*.example.com", "https://updates.example.com/", ""},
      {"the last of several entries, blank and ; separated", "proxy.corp:8080", "intranet.corp  *.lan; updates.*",
       "https://updates.example.com/", ""},
      {"no entry names the host", "proxy.corp:8080", "<local>;*.corp;10.*", "https://updates.example.com/",
       "proxy.corp:8080"},
      {"an entry for another scheme", "proxy.corp:8080", "http://updates.example.com",
       "https://updates.example.com/", "proxy.corp:8080"},
      {"an entry for the scheme", "proxy.corp:8080", "https://updates.example.com", "https://updates.example.com/",
       ""},
      {"an entry for another port", "proxy.corp:8080", "updates.example.com:8443", "https://updates.example.com/",
       "proxy.corp:8080"},
      {"an entry for the scheme's own port", "proxy.corp:8080", "updates.example.com:443",
       "https://updates.example.com/", ""},
      {"an entry for the port written", "proxy.corp:8080", "127.0.0.1:8443", "https://127.0.0.1:8443/version", ""},
      {"the user part of an address is no host", "proxy.corp:8080", "updates.example.com",
       "https://user@updates.example.com/", ""},
      {"a host that only starts like an entry", "proxy.corp:8080", "updates.example.com",
       "https://updates.example.com.evil.test/", "proxy.corp:8080"},

      // Addresses that are none.
      {"no scheme", "proxy.corp:8080", "", "updates.example.com/version", ""},
      {"no host", "proxy.corp:8080", "", "https:///version", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseProxy(c.proxyList, c.bypassList, c.url), c.proxy);
  }
}

}  // namespace
