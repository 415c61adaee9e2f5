#pragma once
// Known folders of the simulated host.
//
// The user's folders are the XDG folders Qt uses, so that a path the program
// builds from %APPDATA% and the folder Qt gives for application data agree:
//   RoamingAppData  $XDG_DATA_HOME, else $HOME/.local/share (Qt's GenericDataLocation)
//   LocalAppData    $XDG_STATE_HOME, else $HOME/.local/state
//   Profile         $HOME (Qt's HomeLocation)
//   Downloads       <root>/Users/User/Downloads (never the real home's: what
//                   the program downloads stays on the simulated PC)
// The first use of the host root points those XDG variables at the simulated
// user's profile in the root (see platform/hostroot.h), so application data is
// per root: %APPDATA% is <root>/Users/User/AppData/Roaming unless something
// set XDG_DATA_HOME after that.
// The machine's folders lie in the host root, which plays the system drive:
//   Windows  <root>/Windows     System  <root>/Windows/System32
//   ProgramFiles, ProgramFilesX64  <root>/Program Files     ProgramData  <root>/ProgramData
// Paths are handed out in the host's own form ("/" separators). Folders are
// created when asked for, as every one of them exists on a Windows PC.
#include <filesystem>
#include <optional>

#include "platform/guid.h"
#include "platform/wintypes.h"

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const GUID&;
using PWSTR = char16_t*;

// Windows' ids of the folders the host knows.
constexpr KNOWNFOLDERID FOLDERID_RoamingAppData{0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
constexpr KNOWNFOLDERID FOLDERID_LocalAppData{0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
constexpr KNOWNFOLDERID FOLDERID_Profile{0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
constexpr KNOWNFOLDERID FOLDERID_ProgramFiles{0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}};
constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX64{0x6D809377, 0x6AF0, 0x444B, {0x89, 0x57, 0xA3, 0x77, 0x3F, 0x02, 0x20, 0x0E}};
constexpr KNOWNFOLDERID FOLDERID_ProgramData{0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
constexpr KNOWNFOLDERID FOLDERID_System{0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};
constexpr KNOWNFOLDERID FOLDERID_Downloads{0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
constexpr KNOWNFOLDERID FOLDERID_Windows{0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}};

// SHGetKnownFolderPath flags (accepted; the host creates its folders anyway).
constexpr DWORD KF_FLAG_DEFAULT = 0x00000000u;
constexpr DWORD KF_FLAG_CREATE = 0x00008000u;
constexpr DWORD KF_FLAG_DONT_VERIFY = 0x00004000u;

// The older folder numbers (SHGetFolderPath).
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// On success *path is a zero-terminated string from the task allocator (free
// it with CoTaskMemFree); on failure *path is nullptr. Unknown ids give
// E_INVALIDARG; the fault point "shell.knownfolder" makes the call fail.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, void* token, PWSTR* path);
// `path` holds MAX_PATH characters; narrow paths are UTF-8. A path that does not
// fit gives E_FAIL.
HRESULT SHGetFolderPathW(void* hwnd, int csidl, void* token, DWORD flags, char16_t* path);
HRESULT SHGetFolderPathA(void* hwnd, int csidl, void* token, DWORD flags, char* path);

namespace sv::host {

// The folder behind an id (not created), or nullopt for an unknown id.
std::optional<std::filesystem::path> knownFolder(const KNOWNFOLDERID& id);
// Points an id somewhere else for this process (tests); an empty path removes
// the override.
void setKnownFolderOverride(const KNOWNFOLDERID& id, const std::filesystem::path& path);

// The host form of a Windows path: "\" becomes "/", and a path on the system
// drive ("C:\..." or "C:/...") lands in the host root. Other paths pass as they are.
std::filesystem::path nativePath(std::u16string_view windowsPath);

}  // namespace sv::host
