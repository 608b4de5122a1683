// Files that only the system, the administrators and one account may touch:
// a Windows service's log folder and log. What is created here gets an
// explicit protected DACL (nothing inherited from the parent folder) that
// gives full control to SYSTEM, the Administrators group and that account,
// and nothing to anyone else.
#pragma once

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace ferrowyn::platform {

// The SID, as a string, of the user of this process's token: for a service
// its own account (the service SID for a virtual account NT SERVICE\<name>,
// S-1-5-19 for LocalService, S-1-5-18 for LocalSystem). Empty on failure.
std::wstring processUserSid();

// The security descriptor, in SDDL, of such a DACL; a folder's entries are
// inherited by the files and folders made inside it.
std::wstring protectedDacl(const std::wstring& sid, bool folder);

// Creates `dir` with the protected DACL. A folder that exists already (made
// by the installation) keeps its own DACL, but only one owned by SYSTEM, the
// Administrators group or `sid` itself, and not a link elsewhere, is used:
// anyone else could have made it to read or redirect what goes in. Returns
// 0 or the Windows error.
DWORD createProtectedDirectory(const std::filesystem::path& dir, const std::wstring& sid);

// Opens `path` for appending in binary mode, never through a link; a file
// created here gets the protected DACL. nullptr when it cannot, with the
// reason in GetLastError().
std::FILE* openProtectedForAppending(const std::filesystem::path& path, const std::wstring& sid);

}  // namespace ferrowyn::platform
