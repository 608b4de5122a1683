#include "platform/protected_files_windows.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <memory>

namespace ferrowyn::platform {

namespace {

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

// A security descriptor made from SDDL, for CreateFileW and CreateDirectoryW.
class SecurityAttributes {
 public:
  explicit SecurityAttributes(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      sd_.reset(sd);
    sa_.lpSecurityDescriptor = sd_.get();
  }
  SECURITY_ATTRIBUTES* get() { return sd_ ? &sa_ : nullptr; }

 private:
  std::unique_ptr<void, LocalFreer> sd_;
  SECURITY_ATTRIBUTES sa_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

bool sidIs(PSID sid, const std::wstring& text) {
  PSID other = nullptr;
  if (!ConvertStringSidToSidW(text.c_str(), &other)) return false;
  const bool same = EqualSid(sid, other);
  LocalFree(other);
  return same;
}

// An existing folder may be used when it is a folder of its own (no link)
// owned by one of the accounts that the DACL would name.
DWORD checkExistingDirectory(const std::filesystem::path& dir, const std::wstring& sid) {
  const HANDLE h = CreateFileW(dir.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  DWORD err = GetFileInformationByHandle(h, &info) ? 0 : GetLastError();
  if (!err && (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
               (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
    err = ERROR_ACCESS_DENIED;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!err) err = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (!err && !(sidIs(owner, L"SY") || sidIs(owner, L"BA") || sidIs(owner, sid))) err = ERROR_ACCESS_DENIED;
  if (sd) LocalFree(sd);
  CloseHandle(h);
  return err;
}

}  // namespace

std::wstring processUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<char[]> buffer(new char[size ? size : 1]);
  std::wstring text;
  if (size && GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

std::wstring protectedDacl(const std::wstring& sid, bool folder) {
  const std::wstring ace = folder ? L"(A;OICI;FA;;;" : L"(A;;FA;;;";
  return L"D:P" + ace + L"SY)" + ace + L"BA)" + ace + sid + L")";
}

DWORD createProtectedDirectory(const std::filesystem::path& dir, const std::wstring& sid) {
  SecurityAttributes sa(protectedDacl(sid, true));
  if (!sa.get()) return GetLastError();
  if (CreateDirectoryW(dir.c_str(), sa.get())) return 0;
  const DWORD err = GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return err;
  return checkExistingDirectory(dir, sid);
}

std::FILE* openProtectedForAppending(const std::filesystem::path& path, const std::wstring& sid) {
  SecurityAttributes sa(protectedDacl(sid, false));
  if (!sa.get()) return nullptr;
  // Others may read the log while it is written, and rename or delete it.
  const HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sa.get(), OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      info.nNumberOfLinks != 1) {
    CloseHandle(h);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "ab");
  if (!file) _close(fd);
  return file;
}

}  // namespace ferrowyn::platform
