#pragma once
// Shared set-up of the route-guard tests: a host root with its own user data
// folder (where the helper's log lines land), the virtual cable, and the
// cable settings the fallback engine leaves while cable mode runs.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/audio_devices.h"
#include "platform/registry.h"
#include "platform/wstring.h"
#include "sv_test.h"

namespace guardtest {

namespace fs = std::filesystem;


class RouteGuardTest : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        data_ = root() / "data";
        ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        svtest::HostRootTest::TearDown();
    }
    fs::path logPath() const { return data_ / "Sonvari" / "Sonvari" / "sonvari.log"; }
    std::string log() const { return svtest::slurp(logPath()); }

    std::u16string speakers() const {
        for (const auto& e : sv::audio::snapshot().endpoints)
            if (e.flow == sv::audio::Flow::Render && e.friendlyName == u"Speakers (Realtek(R) Audio)") return e.id();
        return {};
    }
    std::u16string renderDefault(int role) const {
        const auto s = sv::audio::snapshot();
        const std::string& guid = s.defaults[0][role];
        const auto* e = s.find(guid);
        return e ? e->id() : std::u16string();
    }
    // Cable mode as the engine leaves it: the cable's input is the console and
    // multimedia default and the settings say where the sound went before.
    std::u16string enterCableMode(const std::u16string& realId) {
        const std::u16string cable = sv::audio::addCablePair().first;
        sv::audio::setDefault(sv::audio::Flow::Render, sv::audio::kRoleConsole, cable);
        sv::audio::setDefault(sv::audio::Flow::Render, sv::audio::kRoleMultimedia, cable);
        writeCable(u"activeCableId", cable);
        writeCable(u"realDeviceId", realId);
        return cable;
    }
    static void writeCable(const std::u16string& name, const std::u16string& value) {
        sv::reg::writeString(HKEY_CURRENT_USER, u"Software\\Sonvari\\Sonvari\\cable", name, value);
    }

    fs::path data_;
};

constexpr const char* kConsoleRestored =
    "| ROUTE_GUARD render console restored from 'CABLE Input (VB-Audio Virtual Cable)' to "
    "'Speakers (Realtek(R) Audio)'\r\n";
constexpr const char* kMultimediaRestored =
    "| ROUTE_GUARD render multimedia restored from 'CABLE Input (VB-Audio Virtual Cable)' to "
    "'Speakers (Realtek(R) Audio)'\r\n";

}  // namespace guardtest
