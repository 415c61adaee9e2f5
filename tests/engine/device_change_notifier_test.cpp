// The device change notifier: which notification raises which flag, its COM
// identity and lifetime, and the flags raised by real changes of the host's
// endpoint store.
#include <atomic>

#include "../platform/audio_support.h"
#include "engine/device_change_notifier.h"
#include "platform/audio_devices.h"
#include "sv_test.h"

namespace {

using Sonvari::DeviceChangeNotifier;

// One row of the table: a label for SCOPED_TRACE, a function that delivers a single notification
// to the notifier, and the values the restart and list flags must hold afterwards when both start
// false.
struct NotifyCase {
    const char* name;
    void (*deliver)(IMMNotificationClient*);
    bool restart;
    bool list;
};

// Going by the rows, a change of the render default raises restart for the console and multimedia
// roles, including a null id that means no default is left, but not for communications or capture.
// Every state change, addition, removal and property change raises list, and a state change away
// from active raises restart as well. No default change ever raises list.
const NotifyCase kCases[] = {
    {"render console default", [](IMMNotificationClient* n) { n->OnDefaultDeviceChanged(eRender, eConsole, u"x"); },
     true, false},
    {"render multimedia default",
     [](IMMNotificationClient* n) { n->OnDefaultDeviceChanged(eRender, eMultimedia, u"x"); }, true, false},
    {"render communications default",
     [](IMMNotificationClient* n) { n->OnDefaultDeviceChanged(eRender, eCommunications, u"x"); }, false, false},
    {"capture console default", [](IMMNotificationClient* n) { n->OnDefaultDeviceChanged(eCapture, eConsole, u"x"); },
     false, false},
    {"no render default left", [](IMMNotificationClient* n) { n->OnDefaultDeviceChanged(eRender, eConsole, nullptr); },
     true, false},
    {"state active", [](IMMNotificationClient* n) { n->OnDeviceStateChanged(u"x", DEVICE_STATE_ACTIVE); }, false,
     true},
    {"state disabled", [](IMMNotificationClient* n) { n->OnDeviceStateChanged(u"x", DEVICE_STATE_DISABLED); }, true,
     true},
    {"state not present", [](IMMNotificationClient* n) { n->OnDeviceStateChanged(u"x", DEVICE_STATE_NOTPRESENT); },
     true, true},
    {"state unplugged", [](IMMNotificationClient* n) { n->OnDeviceStateChanged(u"x", DEVICE_STATE_UNPLUGGED); }, true,
     true},
    {"added", [](IMMNotificationClient* n) { n->OnDeviceAdded(u"x"); }, false, true},
    {"removed", [](IMMNotificationClient* n) { n->OnDeviceRemoved(u"x"); }, false, true},
    {"property", [](IMMNotificationClient* n) { n->OnPropertyValueChanged(u"x", PKEY_Device_FriendlyName); }, false,
     true},
};

TEST(DeviceChangeNotifier, EachNotificationRaisesItsFlags) {
    for (const NotifyCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> restart{false}, list{false};
        // A fresh notifier and fresh flags for each row, so one row's flags cannot carry over into
        // the next. The notifier is reference counted: it is created with new and ended with
        // Release, never deleted.
        auto* n = new DeviceChangeNotifier(&restart, &list);
        c.deliver(n);
        EXPECT_EQ(restart.load(), c.restart);
        EXPECT_EQ(list.load(), c.list);
        // Without a list flag the restart flag behaves the same.
        std::atomic<bool> restartOnly{false};
        // A null list pointer is accepted. The restart outcome must match the row all the same, so
        // delivery must not depend on having a list flag.
        auto* m = new DeviceChangeNotifier(&restartOnly, nullptr);
        c.deliver(m);
        EXPECT_EQ(restartOnly.load(), c.restart);
        n->Release();
        m->Release();
    }
}

TEST(DeviceChangeNotifier, NeverClearsARaisedFlag) {
    std::atomic<bool> restart{true}, list{true};
    auto* n = new DeviceChangeNotifier(&restart, &list);
    // Both flags start raised, and each notification here raises nothing or only list. They must
    // stay true, which shows the notifier only ever sets a flag and never resets one.
    n->OnDeviceStateChanged(u"x", DEVICE_STATE_ACTIVE);
    n->OnDefaultDeviceChanged(eRender, eCommunications, u"x");
    EXPECT_TRUE(restart.load());
    EXPECT_TRUE(list.load());
    n->Release();
}

TEST(DeviceChangeNotifier, AnswersForItsTwoInterfacesAndCountsReferences) {
    std::atomic<bool> restart{false};
    auto* n = new DeviceChangeNotifier(&restart, nullptr);
    void* p = nullptr;
    // Each successful query adds a reference. Construction gives 1 and the two successful queries
    // make 3, which is why the AddRef below returns 4 and four Releases bring it to 0.
    EXPECT_EQ(n->QueryInterface(sv::iid_of<IMMNotificationClient>(), &p), S_OK);
    EXPECT_EQ(p, static_cast<IMMNotificationClient*>(n));
    EXPECT_EQ(n->QueryInterface(sv::iid_of<IUnknown>(), &p), S_OK);
    // An unknown interface fails, and it must also null the out pointer rather than leave the
    // value from the previous query.
    EXPECT_EQ(n->QueryInterface(sv::iid_of<IMMDevice>(), &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // A null out pointer is refused with E_POINTER, and by the counts below it adds no reference.
    EXPECT_EQ(n->QueryInterface(sv::iid_of<IUnknown>(), nullptr), E_POINTER);
    EXPECT_EQ(n->AddRef(), 4u);
    EXPECT_EQ(n->Release(), 3u);
    EXPECT_EQ(n->Release(), 2u);
    EXPECT_EQ(n->Release(), 1u);
    EXPECT_EQ(n->Release(), 0u);  // deleted here; ASan would see a leak or a double free
}

// Gives each test its own host root and a COM scope held for the fixture's lifetime.
class DeviceChangeNotifierHost : public svtest::HostRootTest {
protected:
    svtest::audio::ComScope com;
};

TEST_F(DeviceChangeNotifierHost, RealChangesOfTheEndpointStoreRaiseTheFlags) {
    std::atomic<bool> restart{false}, list{false};
    auto* n = new DeviceChangeNotifier(&restart, &list);
    auto e = svtest::audio::enumerator();
    ASSERT_TRUE(e);
    // Once registered, real changes in the host's endpoint store reach the notifier. It is
    // unregistered before the final Release, so the store keeps no pointer to a freed object.
    ASSERT_EQ(e->RegisterEndpointNotificationCallback(n), S_OK);

    sv::audio::Endpoint ep;
    ep.friendlyName = u"Desk Speakers (USB Audio)";
    const std::string guid = sv::audio::addEndpoint(ep);
    const std::u16string id = sv::audio::snapshot().find(guid)->id();
    // Every change is followed by pokeWatcher, then a waitFor rather than an immediate check,
    // because the flags are raised later on another path. A new endpoint must raise list only.
    sv::audio::pokeWatcher();
    EXPECT_TRUE(svtest::waitFor([&] { return list.load(); }));
    EXPECT_FALSE(restart.load());

    // The test lowers the flag itself, since the notifier never clears it.
    list = false;
    sv::audio::setDefault(sv::audio::Flow::Render, sv::audio::kRoleCommunications, id);
    sv::audio::pokeWatcher();
    // The communications default (render row, role 2) is set first and confirmed in the snapshot,
    // so that its own notification, which by the table raises nothing, is over before the console
    // change.
    ASSERT_TRUE(svtest::waitFor([&] { return sv::audio::snapshot().defaults[0][2] == guid; }));
    sv::audio::setDefault(sv::audio::Flow::Render, sv::audio::kRoleConsole, id);
    sv::audio::pokeWatcher();
    EXPECT_TRUE(svtest::waitFor([&] { return restart.load(); }));

    restart = false;
    // Unplugging is a state change away from active, so both restart and list must come up.
    sv::audio::setEndpointState(id, sv::audio::kStateUnplugged);
    sv::audio::pokeWatcher();
    EXPECT_TRUE(svtest::waitFor([&] { return restart.load() && list.load(); }));

    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(n), S_OK);
    n->Release();
}

}  // namespace
