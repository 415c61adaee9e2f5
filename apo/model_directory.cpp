/*
 * Locates the folder that the processing object loads its model files from, and the path of its
 * log. findModelDirectory collects up to three candidate folders and asks holdsModels whether each
 * holds the marker model file; holdsModels maps each folder through nativeModelDirectory first.
 * The first folder that passes wins; otherwise the module's own folder is used. The log goes to
 * the temporary folder of the host process.
 */
#include "apo/model_directory.h"

#include <cstdlib>
#include <filesystem>

#include "platform/inproc.h"
#include "platform/knownfolders.h"
#include "platform/registry.h"
#include "platform/wstring.h"

namespace {
constexpr DWORD kMaxPathChars = 260;
}

std::string moduleDirectory() {
    std::u16string path = sv::com::modulePathOf(reinterpret_cast<const void*>(&moduleDirectory));
    if (path.size() > kMaxPathChars) path.resize(kMaxPathChars);
    // The folder ends before the last slash or backslash, so C:\x\apo.dll gives C:\x. A path with
    // neither gives an empty string.
    auto cut = path.find_last_of(u"\\/");
    return sv::toUtf8(cut == std::u16string::npos ? std::u16string() : path.substr(0, cut));
}

std::string nativeModelDirectory(const std::string& folder) {
    if (folder.empty()) return folder;
    return sv::host::nativePath(sv::fromUtf8(folder)).string();
}

bool holdsModels(const std::string& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    const std::filesystem::path marker = std::filesystem::path(nativeModelDirectory(folder)) / "gain_predictor.svmodel";
    // Both queries report errors through ec instead of throwing, so an unreachable folder simply
    // counts as holding no models.
    return std::filesystem::exists(marker, ec) && !std::filesystem::is_directory(marker, ec);
}

std::string findModelDirectory() {
    std::string candidates[3];
    candidates[0] = moduleDirectory();

    char16_t installDir[kMaxPathChars + 1] = {};
    // One character less than the buffer is offered, so the string stays null-terminated even at
    // the full allowed length.
    DWORD bytes = sizeof installDir - sizeof(char16_t);
    DWORD type = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Sonvari\\Sonvari", u"InstallDir",
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, &type, installDir, &bytes) == ERROR_SUCCESS &&
        type == REG_SZ)
        candidates[1] = sv::toUtf8(installDir);

    const char* programFiles = std::getenv("ProgramFiles");
    // An unset, empty or over-long variable leaves the third candidate empty, which holdsModels
    // rejects.
    if (programFiles && *programFiles && std::char_traits<char>::length(programFiles) <= kMaxPathChars)
        candidates[2] = std::string(programFiles) + "\\Sonvari";

    for (const auto& c : candidates)
        if (holdsModels(c)) return c;
    return candidates[0];
}

std::string apoLogPath() {
    // The standard library asks the system for the process's temporary folder.
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec || temp.empty()) return {};
    return (temp / "SonvariAPO.log").string();
}
