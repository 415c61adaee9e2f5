#pragma once
// In-process COM servers: modules (shared libraries) that export the four
// standard entry points with C linkage, found through
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (the merged view of
// HKLM\SOFTWARE\Classes and the user's classes): its default value is the
// module's path, "ThreadingModel" its threading model.
//
// A module defines its exports with STDAPI, as on Windows:
//     STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { ... }
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/com.h"

// Exported with default visibility so that the host finds them with dlsym.
#define STDAPI extern "C" __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE

// The four exports of an in-process server.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
STDAPI DllCanUnloadNow();
STDAPI DllRegisterServer();
STDAPI DllUnregisterServer();

using LPFNGETCLASSOBJECT = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT(STDAPICALLTYPE*)();
using LPFNREGISTERSERVER = HRESULT(STDAPICALLTYPE*)();

namespace sv::com {

// What the registry says about a class's in-process server.
struct InprocServerInfo {
    std::u16string path;            // the module file
    std::u16string threadingModel;  // "Apartment", "Free", "Both", "Neutral" or empty
};
std::optional<InprocServerInfo> inprocServer(const CLSID& clsid);

// The regsvr32 equivalents: load the module, call its DllRegisterServer or
// DllUnregisterServer, unload it. A module that cannot be loaded gives
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), a missing export
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND); otherwise the export's result.
HRESULT registerServer(const std::filesystem::path& module);
HRESULT unregisterServer(const std::filesystem::path& module);

// Modules loaded by class creation and not yet freed (CoFreeUnusedLibraries).
std::vector<std::filesystem::path> loadedServers();

// The full path of the loaded module (shared library or executable) whose code
// or data holds `address`; empty when none does. A module finds its own file
// with the address of one of its functions.
std::u16string modulePathOf(const void* address);

}  // namespace sv::com
