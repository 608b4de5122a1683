// The service's log folder and log: what is made is given exactly the
// protected DACL (SYSTEM, Administrators and the process's user, full
// control, nothing inherited); a folder that exists is used as it is; what
// stands in the way (a file for the folder, a log that is one more name of
// another file) is refused.
#include "platform/protected_files_windows.h"

#include <aclapi.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include <sddl.h>

#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace ferrowyn::platform {
namespace {

namespace fs = std::filesystem;

using Folder = ferrowyn::testing::TempDir;

struct Ace {
  std::wstring sid;
  ACCESS_MASK mask;
  BYTE flags;
  bool operator==(const Ace&) const = default;
};

void PrintTo(const Ace& a, std::ostream* os) {
  *os << "{" << std::string(a.sid.begin(), a.sid.end()) << ", 0x" << std::hex << a.mask << ", flags 0x"
      << int(a.flags) << std::dec << "}";
}

struct Dacl {
  bool isProtected = false;
  std::vector<Ace> aces;
};

std::wstring sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring s = text;
  LocalFree(text);
  return s;
}

std::wstring sidOf(const wchar_t* alias) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(alias, &sid)) return L"?";
  std::wstring s = sidText(sid);
  LocalFree(sid);
  return s;
}

// The DACL of a descriptor in SDDL, as Windows reads it.
Dacl daclOf(const std::wstring& sddl) {
  Dacl d;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return d;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  d.isProtected = control & SE_DACL_PROTECTED;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
  for (DWORD i = 0; present && acl && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      d.aces.push_back({L"(not an allow entry)", 0, 0});
      continue;
    }
    d.aces.push_back({sidText(const_cast<DWORD*>(&allowed->SidStart)), allowed->Mask, allowed->Header.AceFlags});
  }
  LocalFree(sd);
  return d;
}

// Wine keeps no DACL that a program gives a file (it maps it to the Unix
// mode, which ferrowyn_windows_tests looks at), so the DACL is checked as
// the descriptor that CreateDirectoryW and CreateFileW are given.
TEST(ProtectedFiles, TheDaclGivesFullControlToTheThreeAccountsOnly) {
  const std::wstring user = processUserSid();
  ASSERT_TRUE(user.starts_with(L"S-1-")) << std::string(user.begin(), user.end());
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    const BYTE flags = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    const Dacl d = daclOf(protectedDacl(user, folder));
    EXPECT_TRUE(d.isProtected);
    EXPECT_EQ(d.aces, (std::vector<Ace>{{sidOf(L"SY"), FILE_ALL_ACCESS, flags},
                                        {sidOf(L"BA"), FILE_ALL_ACCESS, flags},
                                        {user, FILE_ALL_ACCESS, flags}}));
  }
}

TEST(ProtectedFiles, MakesTheFolderAndAppendsToTheLog) {
  Folder dir;
  const std::wstring user = processUserSid();
  const fs::path logDir = dir.dir() / L"ferrowyn-client";
  ASSERT_EQ(createProtectedDirectory(logDir, user), 0u);
  EXPECT_TRUE(fs::is_directory(logDir));
  // Made already (by the installation, or by an earlier start): used as it is.
  EXPECT_EQ(createProtectedDirectory(logDir, user), 0u);

  const fs::path log = logDir / L"服务.log";
  for (const char* line : {"one\n", "two\n"}) {
    std::FILE* f = openProtectedForAppending(log, user);
    ASSERT_NE(f, nullptr) << GetLastError();
    std::fputs(line, f);
    std::fclose(f);
  }
  EXPECT_EQ(fs::file_size(log), 8u);
}

// Something in the way of the log is not written through: a file where the
// folder should be, a log that is one more name of another file.
TEST(ProtectedFiles, RefusesWhatIsNotItsOwn) {
  Folder dir;
  const std::wstring user = processUserSid();
  const fs::path notAFolder = dir.dir() / L"ferrowyn-client";
  { std::FILE* f = _wfopen(notAFolder.c_str(), L"wb"); ASSERT_NE(f, nullptr); std::fclose(f); }
  EXPECT_NE(createProtectedDirectory(notAFolder, user), 0u);

  const fs::path other = dir.dir() / L"other";
  { std::FILE* f = _wfopen(other.c_str(), L"wb"); ASSERT_NE(f, nullptr); std::fclose(f); }
  const fs::path log = dir.dir() / L"svc.log";
  ASSERT_TRUE(CreateHardLinkW(log.c_str(), other.c_str(), nullptr)) << GetLastError();
  EXPECT_EQ(openProtectedForAppending(log, user), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(fs::file_size(other), 0u);
}

}  // namespace
}  // namespace ferrowyn::platform
