// The capture guard's stored state lives in the user registry, where another
// program (or an older or newer version of this one) may have left any values
// of any type and size. The bytes are a list of values written there; then
// the guard's readers, the cable settings through the raw registry and
// through the program's settings, and the snapshot time's reader run on them.
// A time that reads must also write back as the same text.
#include <QCoreApplication>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hostroot.h"
#include "platform/qt/settings.h"
#include "platform/registry.h"
#include "routing/capture_guard_state.h"

namespace {

using namespace Sonvari::CaptureGuard;

constexpr const char16_t* kKeys[] = {
    u"Software\\Sonvari\\Sonvari\\capGuard",
    u"Software\\Sonvari\\Sonvari\\capGuard\\snap",
    u"Software\\Sonvari\\Sonvari\\capGuard\\fixed",
    u"Software\\Sonvari\\Sonvari\\capGuard\\ack",
    u"Software\\Sonvari\\Sonvari\\capGuard\\hinted",
    u"Software\\Sonvari\\Sonvari\\capGuard\\deliberate",
    u"Software\\Sonvari\\Sonvari\\cable",
    u"Software\\Sonvari\\Sonvari",
};
constexpr const char16_t* kNames[] = {
    u"snapTime",       u"snapPending",     u"knownCableIds",       u"capConsoleId",  u"capConsoleName",
    u"renCommsId",     u"capConsole",      u"capMultimedia",       u"capComms",      u"renComms",
    u"realDeviceId",   u"restoreConsoleId", u"cable/realDeviceId", u"cable\\restoreConsoleId",
};
constexpr DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE};

std::string g_root;

void removeRoot() {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // A simulated PC of the run's own, in memory where there is such a folder:
    // every registry write is a file written through to the disk.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
    g_root = (base / "sv-guard-fuzz-XXXXXX").string();
    if (!::mkdtemp(g_root.data())) std::abort();
    std::atexit(removeRoot);
    sv::host::setRoot(g_root);
    sv::qt::installRegistrySettingsFormat();
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Sonvari");
    // Each value: key, name and type (one byte each), a length byte, then
    // that many bytes of data; at most 16 values.
    std::size_t at = 0;
    for (int n = 0; n < 16 && at + 4 <= size; ++n) {
        const char16_t* keyPath = kKeys[data[at] % std::size(kKeys)];
        const char16_t* name = kNames[data[at + 1] % std::size(kNames)];
        const DWORD type = kTypes[data[at + 2] % std::size(kTypes)];
        const std::size_t length = std::min<std::size_t>(data[at + 3] * 4u, size - at - 4);
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                            nullptr) == ERROR_SUCCESS) {
            RegSetValueExW(key, name, 0, type, data + at + 4, static_cast<DWORD>(length));
            RegCloseKey(key);
        }
        at += 4 + length;
    }

    const GuardState state = loadGuardState();
    for (const std::u16string& id : state.knownCableIds)
        if (id.empty()) std::abort();  // the list ends at its first empty string
    (void)readGuardMultiString(u"snap", u"capConsoleId");
    (void)readCableValue(u"cable/realDeviceId");

    // The program reads its settings through QSettings: every stored value,
    // whatever its type.
    {
        QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        for (const QString& k : settings.allKeys()) (void)settings.value(k);
    }

    // The rest of the bytes as a stored snapshot time.
    std::u16string text;
    for (std::size_t i = at; i + 1 < size; i += 2)
        text += static_cast<char16_t>(data[i] | (static_cast<unsigned>(data[i + 1]) << 8));
    std::int64_t seconds = 0;
    if (parseUtcTimestamp(text, seconds) && seconds >= 0 && seconds < 253402300800) {
        std::int64_t again = 0;
        if (!parseUtcTimestamp(formatUtcTimestamp(seconds), again) || again != seconds) std::abort();
    }
    (void)snapshotTimeFresh(seconds, unixNowSeconds());
    return 0;
}
