#pragma once
// A PC with exactly the render endpoints a test describes, and COM for the
// test's thread.
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_devices.h"
#include "platform/com.h"
#include "platform/mmdevice.h"
#include "platform/waveformat.h"
#include "platform/wstring.h"
#include "../platform/audio_support.h"
#include "sv_test.h"

namespace svtest::endpoints {

struct Spec {
    Spec(std::string name_, std::optional<std::uint32_t> formFactor_ = std::nullopt, int channels_ = 2,
         std::string container_ = {})
        : name(std::move(name_)), formFactor(formFactor_), channels(channels_), container(std::move(container_)) {}
    Spec& withState(DWORD s) {
        state = s;
        return *this;
    }
    Spec& failingClient() {
        activationFails = true;
        return *this;
    }
    Spec& withGuid(std::string g) {
        guid = std::move(g);
        return *this;
    }

    std::string name;  // friendly name ("" = property absent)
    std::optional<std::uint32_t> formFactor;
    int channels = 2;
    std::string container;  // braced GUID, "" = property absent
    DWORD state = sv::audio::kStateActive;
    bool activationFails = false;
    std::string guid;  // "" = made up from the position
};

// Ids made from the position sort in list order: "...-000000000001}" < "...-000000000002}".
inline std::string guidAt(std::size_t i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "{00000000-0000-0000-0000-%012zu}", i + 1);
    return buf;
}

inline std::u16string renderId(const std::string& guid) { return u"{0.0.0.00000000}." + sv::fromUtf8(guid); }

// Replaces every endpoint of the PC with the given render endpoints (plus one
// microphone); the first active one becomes the default of every role.
// Returns their ids in order.
inline std::vector<std::u16string> install(const std::vector<Spec>& specs) {
    std::vector<std::u16string> ids;
    sv::audio::modify([&](sv::audio::DeviceState& s) {
        s.endpoints.clear();
        for (auto& row : s.defaults)
            for (auto& d : row) d.clear();
        for (std::size_t i = 0; i < specs.size(); ++i) {
            const Spec& spec = specs[i];
            sv::audio::Endpoint e;
            e.guid = spec.guid.empty() ? guidAt(i) : spec.guid;
            e.flow = sv::audio::Flow::Render;
            e.state = spec.state;
            e.friendlyName = sv::fromUtf8(spec.name);
            e.formFactor = spec.formFactor;
            if (!spec.container.empty()) e.containerId = sv::guidFromString(spec.container);
            e.format.channels = static_cast<std::uint16_t>(spec.channels);
            e.format.channelMask = sv::wave::defaultChannelMask(static_cast<WORD>(spec.channels));
            e.activationFails = spec.activationFails;
            ids.push_back(e.id());
            if (e.state == sv::audio::kStateActive && s.defaults[0][0].empty())
                for (auto& d : s.defaults[0]) d = e.guid;
            s.endpoints.push_back(e);
        }
        sv::audio::Endpoint mic;
        mic.guid = "{00000000-0000-0000-0000-0000000000ff}";
        mic.flow = sv::audio::Flow::Capture;
        mic.friendlyName = u"Microphone (Realtek(R) Audio)";
        mic.formFactor = 4;
        s.endpoints.push_back(mic);
        for (auto& d : s.defaults[1]) d = mic.guid;
        return true;
    });
    return ids;
}

using svtest::audio::device;
using svtest::audio::enumerator;

// A host root of its own and a multithreaded apartment for the test.
class Test : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override {
        CoUninitialize();
        svtest::HostRootTest::TearDown();
    }
};

}  // namespace svtest::endpoints
