// The version resource reader on PE files: ones make_pe.py writes, ones the
// MinGW-w64 toolchain builds, and damaged ones; and the console lines and
// record of GetLocalVersion.
#include <gtest/gtest.h>

#include "support/testing.h"
#include "unit/platform_fixtures.h"
#include "update/platform.h"
#include "update/versions.h"

#include <boost/filesystem.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace platform_test;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::SourcePath;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace {

struct FileVersion {
  unsigned major, minor, build, revision;
};

// The four numbers of path's fixed file information, through the same three
// steps GetLocalVersion takes; nullopt when any of them fails.
std::optional<FileVersion> ReadFileVersion(const std::string& path) {
  const std::uint32_t size = VersionResourceSize(path);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> block;
  FixedFileVersion fixed;
  if (!ReadVersionResource(path, size, block) || !QueryFixedFileInfo(block, fixed)) return std::nullopt;
  return FileVersion{fixed.fileVersionMS >> 16, fixed.fileVersionMS & 0xFFFF, fixed.fileVersionLS >> 16,
                     fixed.fileVersionLS & 0xFFFF};
}

std::string Text(const std::optional<FileVersion>& v) {
  if (!v) return "none";
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->build) + "." +
         std::to_string(v->revision);
}

struct LocalVersionRun {
  std::optional<VersionInfo> record;
  std::string output;
};

// GetLocalVersion run with dir as the current directory.
LocalVersionRun RunGetLocalVersion(const std::string& dir) {
  ScopedCwd cwd(dir);
  StdoutCapture capture;
  LocalVersionRun run;
  run.record = GetLocalVersion();
  run.output = capture.Text();
  return run;
}

TEST(PlatformVersion, ReadsTheFileVersionOfGeneratedImages) {
  struct Case {
    const char* version;
    const char* machine;
  };
  const Case cases[] = {
      {"1.2.3.0", "amd64"},     {"1.2.3.0", "i386"},   {"2.10.0.7", "amd64"},
      {"65535.65535.65535.65535", "i386"}, {"0.0.0.0", "amd64"}, {"0.1.256.4096", "i386"},
  };
  TempDir dir("pe");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.machine);
    const std::string path = dir / (std::string(c.machine) + ".exe");
    MakePe(path, c.version, c.machine);
    EXPECT_EQ(Text(ReadFileVersion(path)), c.version);
  }
}

TEST(PlatformVersion, GetLocalVersionPrintsTheVersionAndKeepsThreeNumbers) {
  struct Case {
    const char* fileVersion;
    const char* majorMinor;
    const char* build;
  };
  const Case cases[] = {
      {"1.2.3.0", "1.2", "3"},
      {"2.10.0.7", "2.10", "0"},
      {"65535.0.65535.1", "65535.0", "65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileVersion);
    TempDir dir("local");
    MakePe(dir / "Tessaline.exe", c.fileVersion);
    const LocalVersionRun run = RunGetLocalVersion(dir.str());
    EXPECT_EQ(run.output, std::string("版本号：") + c.fileVersion + "\n");
    ASSERT_TRUE(run.record.has_value());
    EXPECT_EQ(run.record->majorMinor, c.majorMinor);
    EXPECT_EQ(run.record->build, c.build);
  }
}

TEST(PlatformVersion, GetLocalVersionFailures) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> make;
    const char* line;
  };
  const Case cases[] = {
      {"no file", [](const std::string&) {}, "无法获取文件版本信息\n"},
      {"not a PE file", [](const std::string& d) { WriteFile(d + "/Tessaline.exe", "#!/bin/sh\nexit 0\n"); },
       "无法获取文件版本信息\n"},
      {"empty file", [](const std::string& d) { WriteFile(d + "/Tessaline.exe", ""); }, "无法获取文件版本信息\n"},
      {"a directory of that name",
       [](const std::string& d) { boost::filesystem::create_directory(d + "/Tessaline.exe"); },
       "无法获取文件版本信息\n"},
      {"a FIFO of that name", [](const std::string& d) { mkfifo((d + "/Tessaline.exe").c_str(), 0644); },
       "无法获取文件版本信息\n"},
      {"resource without the fixed-information signature",
       [](const std::string& d) {
         const auto layout = MakePe(d + "/Tessaline.exe", "1.2.3.0");
         std::string bytes = ReadFile(d + "/Tessaline.exe");
         bytes[layout.at("fixed_file_info")] = 0;
         WriteFile(d + "/Tessaline.exe", bytes);
       },
       "Unable to obtain the file version number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("local");
    c.make(dir.str());
    const LocalVersionRun run = RunGetLocalVersion(dir.str());
    EXPECT_EQ(run.output, c.line);
    EXPECT_FALSE(run.record.has_value());
  }
}

// A bare name is found beside the running executable before the current
// directory; a name with a directory is taken as it stands.
TEST(PlatformVersion, BareNamesAreLookedUpBesideTheExecutableFirst) {
  const std::string ownDir = RunningExecutablePath().substr(0, RunningExecutablePath().rfind('/'));
  const std::string name = "platform-lookup-" + std::to_string(getpid()) + ".exe";
  TempDir cwdDir("cwd");
  MakePe(cwdDir / name, "2.0.0.0");
  {
    ScopedCwd cwd(cwdDir.str());
    EXPECT_EQ(Text(ReadFileVersion(name)), "2.0.0.0") << "only the current directory has it";
  }
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { unlink(path.c_str()); }
  } beside{ownDir + "/" + name};
  MakePe(beside.path, "1.0.0.0");
  {
    ScopedCwd cwd(cwdDir.str());
    EXPECT_EQ(Text(ReadFileVersion(name)), "1.0.0.0") << "beside the executable wins";
    EXPECT_EQ(Text(ReadFileVersion("./" + name)), "2.0.0.0") << "a path is not searched";
  }
  EXPECT_EQ(Text(ReadFileVersion(cwdDir / name)), "2.0.0.0");
  EXPECT_EQ(VersionResourceSize(""), 0u);
}

// ---- Real toolchain output -------------------------------------------------------

// A 1x1 icon, 32 bits a pixel, enough for windres to take.
std::string TinyIcon() {
  std::string ico;
  auto u16 = [&](unsigned v) { ico += char(v & 0xFF), ico += char(v >> 8); };
  auto u32 = [&](unsigned v) { u16(v & 0xFFFF), u16(v >> 16); };
  u16(0), u16(1), u16(1);                          // ICONDIR
  ico += char(1), ico += char(1), ico += char(0), ico += char(0);
  u16(1), u16(32), u32(48), u32(22);               // ICONDIRENTRY
  u32(40), u32(1), u32(2), u16(1), u16(32), u32(0), u32(8), u32(0), u32(0), u32(0), u32(0);
  u32(0xFF336699);                                 // the pixel
  u32(0);                                          // the AND mask row
  return ico;
}

std::string VersionInfoRc(const std::string& version, const std::string& commas) {
  return "1 VERSIONINFO\n"
         "FILEVERSION " + commas + "\n"
         "PRODUCTVERSION " + commas + "\n"
         "FILEFLAGSMASK 0x3f\nFILEOS 0x40004\nFILETYPE 0x1\n"
         "BEGIN\n"
         "  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904b0\"\n    BEGIN\n"
         "      VALUE \"FileDescription\", \"Tessaline\"\n"
         "      VALUE \"FileVersion\", \"" + version + "\"\n"
         "    END\n  END\n"
         "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\n"
         "END\n";
}

// Builds dir/name from a C program and resource script rc with the MinGW-w64
// toolchain of prefix; the tools' output lands in the failure message.
void BuildWithMinGw(const std::string& prefix, const TempDir& dir, const std::string& rc, const std::string& name) {
  WriteFile(dir / "app.c", "int main(void) { return 0; }\n");
  WriteFile(dir / "app.rc", rc);
  const std::string log = dir / "build.log";
  ASSERT_EQ(RunCommand({prefix + "-windres", "--input-format=rc", "-O", "coff", "-i", dir / "app.rc", "-o",
                        dir / "app.res.o"},
                       log),
            0)
      << ReadFile(log);
  ASSERT_EQ(RunCommand({prefix + "-gcc", "-o", dir / name, dir / "app.c", dir / "app.res.o"}, log), 0)
      << ReadFile(log);
}

TEST(PlatformVersion, ReadsExecutablesTheMinGwToolchainBuilt) {
  struct Case {
    const char* what;
    const char* prefix;
    bool otherResources;
    const char* expected;
  };
  const Case cases[] = {
      {"64-bit", "x86_64-w64-mingw32", false, "3.4.5.6"},
      {"32-bit", "i686-w64-mingw32", false, "3.4.5.6"},
      {"64-bit, other resources first", "x86_64-w64-mingw32", true, "7.8.9.10"},
      {"32-bit, other resources first", "i686-w64-mingw32", true, "7.8.9.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("mingw");
    std::string rc;
    if (!c.otherResources) {
      rc = VersionInfoRc("3.4.5.6", "3,4,5,6");
    } else {
      // Resource types are stored named ones first, then by number: the
      // named type, the icon (3), the string table (6) and the group icon
      // (14) all come before the version (16); the manifest (24) after. The
      // version exists in two languages: the first one counts.
      WriteFile(dir / "app.ico", TinyIcon());
      WriteFile(dir / "blob.bin", "payload of a named resource type");
      rc = "LANGUAGE 9, 1\n"
           "1 ICON \"" + dir / "app.ico" + "\"\n"
           "STRINGTABLE\nBEGIN\n  1 \"Tessaline\"\n  2 \"Slicer\"\nEND\n"
           "1 TESSALINEDATA \"" + dir / "blob.bin" + "\"\n"
           "1 24 \"" + SourcePath("src/update/TessalineUpdater.manifest") + "\"\n" +
           VersionInfoRc("7.8.9.10", "7,8,9,10") +
           "LANGUAGE 10, 3\n" + VersionInfoRc("9.9.9.9", "9,9,9,9");
    }
    BuildWithMinGw(c.prefix, dir, rc, "Tessaline.exe");
    EXPECT_EQ(Text(ReadFileVersion(dir / "Tessaline.exe")), c.expected);
    const LocalVersionRun run = RunGetLocalVersion(dir.str());
    EXPECT_EQ(run.output, std::string("版本号：") + c.expected + "\n");
  }
}

TEST(PlatformVersion, ExecutableWithoutVersionResourceHasNone) {
  TempDir dir("mingw");
  BuildWithMinGw("x86_64-w64-mingw32", dir, "STRINGTABLE\nBEGIN\n  1 \"no version here\"\nEND\n", "plain.exe");
  EXPECT_EQ(VersionResourceSize(dir / "plain.exe"), 0u);
  WriteFile(dir / "noresources.c", "int main(void) { return 0; }\n");
  ASSERT_EQ(RunCommand({"x86_64-w64-mingw32-gcc", "-o", dir / "bare.exe", dir / "noresources.c"}), 0);
  EXPECT_EQ(VersionResourceSize(dir / "bare.exe"), 0u);
}

// ---- Damaged files ----------------------------------------------------------------

enum class Outcome { NoResource, NoFixedInfo };

std::string Le16(unsigned v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

struct Damage {
  const char* what;
  const char* part;     // a name of make_pe.py's layout
  std::uint64_t delta;  // from the start of that part
  std::string bytes;    // written there
  Outcome outcome;
};

const Damage kDamages[] = {
    {"MZ signature", "dos_header", 0, "ZM", Outcome::NoResource},
    {"PE signature", "pe_signature", 0, "PE\1", Outcome::NoResource},
    {"PE header offset past the end", "e_lfanew", 0, Le32(0xFFFFFFF0u), Outcome::NoResource},
    {"PE header offset at the DOS header", "e_lfanew", 0, Le32(0), Outcome::NoResource},
    {"optional header magic", "optional_header", 0, Le16(0x107), Outcome::NoResource},
    {"optional header declared empty", "size_of_optional_header", 0, Le16(0), Outcome::NoResource},
    {"optional header declared huge", "size_of_optional_header", 0, Le16(0xFFFF), Outcome::NoResource},
    {"two data directories only", "number_of_rva_and_sizes", 0, Le32(2), Outcome::NoResource},
    {"no sections", "number_of_sections", 0, Le16(0), Outcome::NoResource},
    {"65535 sections", "number_of_sections", 0, Le16(0xFFFF), Outcome::NoResource},
    {"no resource directory", "resource_data_directory", 0, Le32(0), Outcome::NoResource},
    {"resource address outside any section", "resource_data_directory", 0, Le32(0x9000), Outcome::NoResource},
    {"resource address at the end of the address space", "resource_data_directory", 0, Le32(0xFFFFFFF8u),
     Outcome::NoResource},
    {"section moved away from the resources", "rsrc_section_header", 12, Le32(0x5000), Outcome::NoResource},
    {"section data declared huge", "rsrc_section_header", 8, Le32(0xFFFFFFF0u) + Le32(0x2000) + Le32(0xFFFFFFF0u),
     Outcome::NoResource},
    {"section data past the end of the file", "rsrc_section_header", 20, Le32(0xFFFFF000u), Outcome::NoResource},
    {"section data too short for the resources", "rsrc_section_header", 16, Le32(0x10), Outcome::NoResource},
    {"root directory counts huge", "resource_root", 12, Le16(0xFFFF) + Le16(0xFFFF), Outcome::NoResource},
    {"no version type", "resource_type_entry", 0, Le32(3), Outcome::NoResource},
    {"version type is not a directory", "resource_type_entry", 4, Le32(24), Outcome::NoResource},
    {"version type points back at the root", "resource_type_entry", 4, Le32(0x80000000u), Outcome::NoResource},
    {"name points back at the root", "resource_name_entry", 4, Le32(0x80000000u), Outcome::NoResource},
    {"name points at itself", "resource_name_entry", 4, Le32(0x80000000u | 24), Outcome::NoResource},
    {"name points far outside", "resource_name_entry", 4, Le32(0xFFFFFFF0u), Outcome::NoResource},
    {"no names", "resource_name_directory", 12, Le16(0) + Le16(0), Outcome::NoResource},
    {"language is a directory", "resource_language_entry", 4, Le32(0x80000000u | 48), Outcome::NoResource},
    {"language points far outside", "resource_language_entry", 4, Le32(0x7FFFFFF0u), Outcome::NoResource},
    {"data outside any section", "resource_data_entry", 0, Le32(0x9000), Outcome::NoResource},
    {"data size zero", "resource_data_entry", 4, Le32(0), Outcome::NoResource},
    {"data size huge", "resource_data_entry", 4, Le32(0xFFFFFFFFu), Outcome::NoResource},
    {"data runs past the section", "resource_data_entry", 4, Le32(0x10000), Outcome::NoResource},
    {"data too short for a version block", "resource_data_entry", 4, Le32(8), Outcome::NoFixedInfo},
    {"data ends inside the fixed information", "resource_data_entry", 4, Le32(60), Outcome::NoFixedInfo},
    {"fixed-information signature", "fixed_file_info", 0, Le32(0xFEEF04BCu), Outcome::NoFixedInfo},
    {"block length beyond the data", "version_block", 0, Le16(0xFFFF), Outcome::NoFixedInfo},
    {"block length shorter than the fixed information", "version_block", 0, Le16(60), Outcome::NoFixedInfo},
    {"block length zero", "version_block", 0, Le16(0), Outcome::NoFixedInfo},
    {"value length short", "version_block", 2, Le16(4), Outcome::NoFixedInfo},
    {"key", "version_block", 6 + 2 * 14, Le16('X'), Outcome::NoFixedInfo},
};

void ExpectOutcome(const std::string& path, Outcome outcome) {
  const std::uint32_t size = VersionResourceSize(path);
  std::vector<unsigned char> block;
  FixedFileVersion fixed;
  if (outcome == Outcome::NoResource) {
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(ReadVersionResource(path, 4096, block));
    return;
  }
  ASSERT_GT(size, 0u);
  ASSERT_TRUE(ReadVersionResource(path, size, block));
  EXPECT_EQ(block.size(), size);
  EXPECT_FALSE(QueryFixedFileInfo(block, fixed));
}

TEST(PlatformVersion, DamagedImagesGiveTheFailureNotACrash) {
  for (const char* machine : {"amd64", "i386"}) {
    TempDir dir("damage");
    const auto layout = MakePe(dir / "base.exe", "1.2.3.0", machine);
    const std::string base = ReadFile(dir / "base.exe");
    ASSERT_EQ(base.size(), layout.at("file_size"));
    ASSERT_EQ(Text(ReadFileVersion(dir / "base.exe")), "1.2.3.0");
    for (const Damage& d : kDamages) {
      SCOPED_TRACE(std::string(machine) + ": " + d.what);
      std::string bytes = base;
      const std::uint64_t at = layout.at(d.part) + d.delta;
      ASSERT_LE(at + d.bytes.size(), bytes.size());
      bytes.replace(at, d.bytes.size(), d.bytes);
      WriteFile(dir / "Tessaline.exe", bytes);
      ExpectOutcome(dir / "Tessaline.exe", d.outcome);
      const LocalVersionRun run = RunGetLocalVersion(dir.str());
      EXPECT_EQ(run.output, d.outcome == Outcome::NoResource ? "无法获取文件版本信息\n"
                                                              : "Unable to obtain the file version number\n");
      EXPECT_FALSE(run.record.has_value());
    }
  }
}

// A download or copy cut short anywhere, header boundaries included, leaves
// no readable version.
TEST(PlatformVersion, TruncatedImagesHaveNoVersion) {
  for (const char* machine : {"amd64", "i386"}) {
    SCOPED_TRACE(machine);
    TempDir dir("truncate");
    MakePe(dir / "base.exe", "1.2.3.0", machine);
    const std::string base = ReadFile(dir / "base.exe");
    ASSERT_EQ(Text(ReadFileVersion(dir / "base.exe")), "1.2.3.0");
    const std::string cut = dir / "base.exe";
    for (std::size_t length = base.size(); length-- > 0;) {
      ASSERT_EQ(truncate(cut.c_str(), static_cast<off_t>(length)), 0);
      if (VersionResourceSize(cut) != 0) ADD_FAILURE() << "cut at " << length << " still has a version";
    }
  }
}

TEST(PlatformVersion, QueryRejectsBlocksTooShortToHoldTheFixedInformation) {
  std::vector<unsigned char> block;
  FixedFileVersion fixed;
  EXPECT_FALSE(QueryFixedFileInfo(block, fixed));
  // A well-formed block, cut one byte at a time, must never be read past.
  TempDir dir("blocks");
  MakePe(dir / "a.exe", "1.2.3.0");
  const std::uint32_t size = VersionResourceSize(dir / "a.exe");
  ASSERT_TRUE(ReadVersionResource(dir / "a.exe", size, block));
  ASSERT_TRUE(QueryFixedFileInfo(block, fixed));
  for (std::size_t length = 0; length < 40 + 52; ++length) {
    std::vector<unsigned char> cut(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(QueryFixedFileInfo(cut, fixed)) << "length " << length;
  }
}

}  // namespace
