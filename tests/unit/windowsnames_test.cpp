// Names Windows can hold, the pure rules the extraction and the publisher's
// tool share: what each refusal says, which names pass, and which names
// Windows takes for one.
#include <gtest/gtest.h>

#include "update/windowsnames.h"

#include <string>
#include <vector>

namespace {

TEST(WindowsNames, RefusesWhatWindowsCannotHoldAndSaysWhy) {
  struct Case {
    std::string name;
    std::string why;  // a part of the reason; empty: the name is fine
  } cases[] = {
      // Device names, in any case, with any extension, in any component;
      // Windows reads up to the first dot and drops the blanks before it.
      {"CON", "\"CON\" names the device CON on Windows"},
      {"con", "device CON"},
      {"Con.txt", "device CON"},
      {"PRN", "device PRN"},
      {"aux.dll", "device AUX"},
      {"NUL.tar.gz", "device NUL"},
      {"nul", "device NUL"},
      {"COM1", "device COM1"},
      {"com9.log", "device COM9"},
      {"LPT1", "device LPT1"},
      {"lpt5.txt", "device LPT5"},
      {"COM\u00B9", "device COM\u00B9"},
      {"COM\u00B2.txt", "device COM\u00B2"},
      {"lpt\u00B3", "device LPT\u00B3"},
      {"CONIN$", "\"CONIN$\" names the device CONIN$ on Windows"},
      {"conout$.log", "device CONOUT$"},
      {"logs/Conin$ .txt", "device CONIN$"},
      {"CON .txt", "device CON"},
      {"Aux  .x.y", "device AUX"},
      {"CON.", "device CON"},
      {"plugins/CON/x.dll", "\"CON\" names the device CON"},
      {"a/b/LPT2", "device LPT2"},
      // A trailing dot or blank, which Windows drops.
      {"readme.", "\"readme.\" ends in a dot"},
      {"readme ", "\"readme \" ends in a blank"},
      {"notes.txt.", "ends in a dot"},
      {"dir./x.txt", "\"dir.\" ends in a dot"},
      {"dir /x.txt", "\"dir \" ends in a blank"},
      // Dots and blanks alone.
      {"..", "\"..\" is dots and blanks alone"},
      {"...", "dots and blanks alone"},
      {"a/ /b", "\" \" is dots and blanks alone"},
      // Each character Windows refuses, in any component.
      {"a<b", "holds '<'"},
      {"a>b", "holds '>'"},
      {"a:b", "holds ':'"},
      {"C:x", "holds ':'"},
      {"plugins/b.dll:stream", "\"b.dll:stream\" holds ':'"},
      {"a\"b", "holds '\"'"},
      {"a|b", "holds '|'"},
      {"a?b", "holds '?'"},
      {"dir*/x", "\"dir*\" holds '*'"},
      // Control characters, shown escaped.
      {"a\x01" "b", "\"a\\x01b\" holds a control character"},
      {"tab\there", "\"tab\\x09here\" holds a control character"},
      {"line\nbreak/x", "holds a control character"},
      {"end\x1F", "holds a control character"},
      {std::string("nul\0byte", 8), "\"nul\\x00byte\" holds a control character"},
      // The updater's own names, in any case, in the first component only.
      {"~TessalineUpdater.journal", "\"~TessalineUpdater.journal\" is named like the updater's own state"},
      {"~tessalineupdater.journal", "updater's own state"},
      {"~TESSALINEUPDATER.backup/x.dll", "\"~TESSALINEUPDATER.backup\" is named like the updater's own state"},
      {"./~TessalineUpdater.retired", "updater's own state"},
      {"~TessalineUpdater.x", "updater's own state"},
      {"sub/~TessalineUpdater.journal", ""},
      {"~TessalineUpdater", ""},
      {"TessalineUpdater.journal", ""},
      // Neither UTF-8 nor relative.
      {"caf\xE9.txt", "it is no UTF-8"},
      {"/etc/x", "starts with a separator"},
      {"\\x", "starts with a separator"},
      // NTFS allows 255 UTF-16 units a component; outside the Basic
      // Multilingual Plane a character takes two.
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "longer than the 255 UTF-16 units"},
      {"d/" + std::string(256, 'b') + "/x", "longer than the 255 UTF-16 units"},
      // Fine: names that only look like the refused ones.
      {"CONFIG.txt", ""},
      {"com10", ""},
      {"COM0", ""},
      {"LPT", ""},
      {"xCON", ""},
      {"CON_1.txt", ""},
      {"CONIN", ""},
      {"CONOUT$x", ""},
      {"consoles/nul_device.dll", ""},
      {"a.b.c", ""},
      {".hidden", ""},
      {"a/./b", ""},
      {"a//b", ""},
      {"dir\\sub\\x.dll", ""},
      {" leading blank", ""},
      {"ü 100%.txt", ""},
      {"说明/配置.ini", ""},
      {"Straße", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = WindowsNameProblem(c.name);
    if (c.why.empty()) {
      EXPECT_EQ("", problem);
    } else {
      EXPECT_NE(std::string::npos, problem.find(c.why)) << problem;
    }
  }

  std::string emoji;
  for (int i = 0; i < 127; ++i) emoji += "\U0001F600";
  EXPECT_EQ("", WindowsNameProblem(emoji + "a"));
  EXPECT_NE(std::string::npos, WindowsNameProblem(emoji + "ab").find("255 UTF-16 units"));
}

TEST(WindowsNames, KeysFoldCaseAsNtfsDoes) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"A.dll", "a.dll", true},
      {"Plugins/Lib.DLL", "plugins/lib.dll", true},
      {"Ä.txt", "ä.txt", true},
      {"ÿ", "Ÿ", true},
      {"Ærø", "ÆRØ", true},
      {"Œuvre", "œuvre", true},
      {"Łódź", "ŁÓDŹ", true},
      {"ơn", "ƠN", true},
      {"Việt", "VIỆT", true},
      {"Ωμέγα", "ΩΜΈΓΑ", true},
      {"σς", "ΣΣ", true},
      {"Привет", "ПРИВЕТ", true},
      {"ёж", "ЁЖ", true},
      {"Հայաստան", "ՀԱՅԱՍՏԱՆ", true},
      {"ｆｕｌｌ", "ＦＵＬＬ", true},
      // Separators and "." components as Windows reads them.
      {"a\\b", "a/b", true},
      {"a/./b", "a//b", true},
      // No normalisation and no full case mapping: NTFS has neither.
      {"Straße", "STRASSE", false},
      {"e\u0301", "\u00E9", false},
      {"a.dll", "a.dl", false},
      {"说明", "說明", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(c.same, WindowsNameKey(c.a) == WindowsNameKey(c.b));
  }
}

TEST(WindowsNames, ClashesNameBothSpellings) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    std::string clash;  // the reason for the last name; empty: none
  } cases[] = {
      {"files differing in case", {"A.dll", "b.dll", "a.dll"}, "\"a.dll\" and \"A.dll\" before it are one name"},
      {"a folder spelled two ways", {"Lib/x.dll", "lib/y.dll"}, "\"lib\" and \"Lib\" before it are one name"},
      {"a file where a folder's other spelling is", {"Data/x", "data"}, "\"data\" and \"Data\" before it"},
      {"non-ASCII letters", {"Ä.txt", "ä.txt"}, "\"ä.txt\" and \"Ä.txt\" before it"},
      {"the same spelling twice", {"a.dll", "a.dll"}, ""},
      {"a folder and its files", {"lib/", "lib/x.dll", "lib/y.dll"}, ""},
      {"either separator", {"lib\\x.dll", "lib/y.dll"}, ""},
      {"different names", {"a.dll", "a.dll.bak", "ä.dll"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WindowsNameClashes clashes;
    for (std::size_t i = 0; i + 1 < c.names.size(); ++i) EXPECT_EQ("", clashes.Add(c.names[i])) << c.names[i];
    const std::string clash = clashes.Add(c.names.back());
    if (c.clash.empty()) {
      EXPECT_EQ("", clash);
    } else {
      EXPECT_NE(std::string::npos, clash.find(c.clash)) << clash;
    }
  }
}

}  // namespace
