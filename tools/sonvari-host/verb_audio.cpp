// Audio verbs of the control tool: endpoints and defaults, scenes, effect
// modules and sessions.
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/audio_devices.h"
#include "platform/audio_policy.h"
#include "platform/scene.h"
#include "platform/wstring.h"
#include "verbs.h"

namespace {
using namespace sv::audio;
using sv::tool::Args;
using sv::tool::usageError;

// These names are the ones that "endpoint state" accepts; an unlisted value prints "?".
const char* stateText(DWORD s) {
    switch (s) {
    case kStateActive: return "active";
    case kStateDisabled: return "disabled";
    case kStateNotPresent: return "notpresent";
    case kStateUnplugged: return "unplugged";
    default: return "?";
    }
}

// An endpoint by id, guid or friendly name.
const Endpoint* findEndpoint(const DeviceState& s, const std::string& ref) {
    // Lookup order is full id, then the lowercased reference as a guid, then the exact friendly
    // name, then the name ignoring ASCII case. The first match wins, so of two endpoints with the
    // same name the earlier one is found. The pointer points into s, which must outlive it.
    std::u16string r = sv::fromUtf8(ref);
    if (const Endpoint* e = s.findById(r)) return e;
    if (const Endpoint* e = s.find(sv::asciiLower(ref))) return e;
    for (const auto& e : s.endpoints)
        if (e.friendlyName == r) return &e;
    for (const auto& e : s.endpoints)
        if (sv::equalsIgnoreAsciiCase(e.friendlyName, r)) return &e;
    return nullptr;
}

// The whole text must parse: "1.5" passes, while "1.5x", "" and " 1" fail.
bool parseDouble(const std::string& t, double& out) {
    auto res = std::from_chars(t.data(), t.data() + t.size(), out);
    return res.ec == std::errc() && res.ptr == t.data() + t.size();
}

// Prints one line per endpoint. The default tag lists every role whose default for the endpoint's
// flow is this endpoint's guid.
int runDevices(const Args& args) {
    if (!args.empty()) return usageError("devices takes no arguments");
    DeviceState s = snapshot();
    static const char* roles[3] = {"console", "multimedia", "communications"};
    for (const auto& e : s.endpoints) {
        std::string defs;
        // defaults is indexed [flow][role], and roles 0..2 are console, multimedia and
        // communications, matching the roles array and runDefault.
        for (int r = 0; r < 3; ++r)
            if (s.defaults[static_cast<int>(e.flow)][r] == e.guid) defs += (defs.empty() ? "" : ",") + std::string(roles[r]);
        std::printf("%s  %-7s %-10s %s%s%s\n", sv::toUtf8(e.id()).c_str(), e.flow == Flow::Render ? "render" : "capture",
                    stateText(e.state), sv::toUtf8(e.friendlyName).c_str(),
                    defs.empty() ? "" : ("  [default: " + defs + "]").c_str(),
                    e.effectClsid.empty() ? "" : ("  [effect " + e.effectClsid + "]").c_str());
    }
    return 0;
}
const sv::tool::Verb kDevices{"devices", "devices", "Lists the audio endpoints, their states and the defaults per role.",
                              &runDevices};
SV_TOOL_VERB(kDevices);

int runDefault(const Args& args) {
    // The role narrows first..last to one index, while "all" keeps 0..2. An inactive endpoint is
    // refused with 1 before any default changes.
    if (args.size() == 3 && args[0] == "set") {
        DeviceState s = snapshot();
        const Endpoint* e = findEndpoint(s, args[1]);
        if (!e) return usageError("no endpoint '" + args[1] + "'");
        int first = 0, last = 2;
        if (args[2] == "console") first = last = 0;
        else if (args[2] == "multimedia") first = last = 1;
        else if (args[2] == "communications") first = last = 2;
        else if (args[2] != "all") return usageError("role must be console, multimedia, communications or all");
        if (e->state != kStateActive) {
            std::fprintf(stderr, "sonvari-host: %s is not active\n", sv::toUtf8(e->friendlyName).c_str());
            return 1;
        }
        for (int r = first; r <= last; ++r) setDefault(e->flow, r, e->id());
        std::printf("default %s: %s\n", args[2].c_str(), sv::toUtf8(e->id()).c_str());
        return 0;
    }
    // N is a count for fail and noswitch and milliseconds for delay. It must be a non-negative
    // number, and the int cast truncates it, so 2.7 becomes 2.
    if (args.size() >= 2 && (args[0] == "fail" || args[0] == "noswitch" || args[0] == "delay")) {
        double n = 0;
        if (!parseDouble(args[1], n) || n < 0) return usageError("'" + args[1] + "' is no count");
        // This code is used when no CODE argument is given.
        HRESULT code = static_cast<HRESULT>(0x80004005u);
        if (args.size() == 3) {
            try {
                // Base 0 accepts decimal, 0x hex or leading-0 octal. Text that stoul cannot read
                // throws and becomes a usage error.
                code = static_cast<HRESULT>(static_cast<std::uint32_t>(std::stoul(args[2], nullptr, 0)));
            } catch (...) {
                return usageError("'" + args[2] + "' is no result code");
            }
        }
        // Only the policy field named by the subcommand is changed; the others keep their values.
        modify([&](DeviceState& s) {
            if (args[0] == "fail") {
                s.policy.failNext = static_cast<int>(n);
                s.policy.failCode = code;
            } else if (args[0] == "noswitch") {
                s.policy.noSwitchNext = static_cast<int>(n);
            } else {
                s.policy.switchDelayMs = static_cast<int>(n);
            }
            return true;
        });
        return 0;
    }
    return usageError("default set ID ROLE | default fail N [CODE] | default noswitch N | default delay MS");
}
const sv::tool::Verb kDefault{
    "default", "default set ID ROLE | fail N [CODE] | noswitch N | delay MS",
    "Sets the default endpoint of a role (console, multimedia, communications, all), or scripts the\n"
    "policy config: the next N SetDefaultEndpoint calls fail with CODE, or succeed without switching,\n"
    "or switch only after MS milliseconds.",
    &runDefault};
SV_TOOL_VERB(kDefault);

int runEndpoint(const Args& args) {
    // "cable" adds a pair and prints both new ids. Otherwise an Endpoint starts from its defaults
    // and the options below override them.
    if (args.size() >= 2 && args[0] == "add") {
        if (args[1] == "cable") {
            auto ids = addCablePair();
            std::printf("%s\n%s\n", sv::toUtf8(ids.first).c_str(), sv::toUtf8(ids.second).c_str());
            return 0;
        }
        if ((args[1] != "render" && args[1] != "capture") || args.size() < 3)
            return usageError("endpoint add render|capture NAME [options] | endpoint add cable");
        Endpoint e;
        e.flow = args[1] == "render" ? Flow::Render : Flow::Capture;
        e.friendlyName = sv::fromUtf8(args[2]);
        e.formFactor = e.flow == Flow::Render ? 1u : 4u;
        for (std::size_t i = 3; i < args.size(); ++i) {
            double v = 0;
            // value consumes the following argument by advancing i. On a bad number it prints the
            // usage text itself, so the caller returns 2 to match usageError.
            auto value = [&](const char* name) -> bool {
                if (i + 1 >= args.size() || !parseDouble(args[i + 1], v)) {
                    usageError(std::string(name) + " needs a number");
                    return false;
                }
                ++i;
                return true;
            };
            if (args[i] == "--form-factor") {
                if (!value("--form-factor")) return 2;
                e.formFactor = static_cast<std::uint32_t>(v);
            } else if (args[i] == "--rate") {
                if (!value("--rate")) return 2;
                e.format.rate = static_cast<std::uint32_t>(v);
            } else if (args[i] == "--channels") {
                if (!value("--channels")) return 2;
                e.format.channels = static_cast<std::uint16_t>(v);
                // For 6 channels the mask is (1 << 6) - 1 = 63; for 2 it is 3.
                e.format.channelMask = e.format.channels == 2 ? 3u : (1u << e.format.channels) - 1u;
            } else if (args[i] == "--period-ms") {
                if (!value("--period-ms")) return 2;
                // The period is stored at 10000 units per millisecond, so 10 ms becomes 100000.
                e.periodHns = static_cast<std::int64_t>(v * 10000);
            } else if (args[i] == "--drift-ppm") {
                if (!value("--drift-ppm")) return 2;
                e.driftPpm = v;
            } else if (args[i] == "--pre-master") {
                e.loopbackPostMaster = false;
            } else if (args[i] == "--no-rate-adjust") {
                e.rateAdjust = false;
            } else if (args[i] == "--adapter" && i + 1 < args.size()) {
                e.interfaceName = sv::fromUtf8(args[++i]);
            } else {
                return usageError("unknown endpoint option " + args[i]);
            }
        }
        // The guid returned by addEndpoint is copied into e so that id() can be printed.
        std::string guid = addEndpoint(e);
        e.guid = guid;
        std::printf("%s\n", sv::toUtf8(e.id()).c_str());
        return 0;
    }
    if (args.size() == 2 && args[0] == "remove") {
        DeviceState s = snapshot();
        const Endpoint* e = findEndpoint(s, args[1]);
        if (!e) return usageError("no endpoint '" + args[1] + "'");
        return removeEndpoint(e->id()) ? 0 : 1;
    }
    if (args.size() == 3 && args[0] == "state") {
        DeviceState s = snapshot();
        const Endpoint* e = findEndpoint(s, args[1]);
        if (!e) return usageError("no endpoint '" + args[1] + "'");
        // 0 marks an unrecognised name, and the check below turns it into a usage error.
        DWORD st = args[2] == "active" ? kStateActive
                   : args[2] == "disabled" ? kStateDisabled
                   : args[2] == "notpresent" ? kStateNotPresent
                   : args[2] == "unplugged" ? kStateUnplugged
                                             : 0;
        if (!st) return usageError("state must be active, disabled, notpresent or unplugged");
        setEndpointState(e->id(), st);
        return 0;
    }
    if (args.size() == 3 && args[0] == "volume") {
        DeviceState s = snapshot();
        const Endpoint* e = findEndpoint(s, args[1]);
        double v = 0;
        if (!e) return usageError("no endpoint '" + args[1] + "'");
        // Both ends of the range are allowed, so 0 and 1 are valid.
        if (!parseDouble(args[2], v) || v < 0 || v > 1) return usageError("volume must lie between 0 and 1");
        setVolume(e->id(), static_cast<float>(v));
        return 0;
    }
    return usageError(
        "endpoint add render|capture NAME [options] | add cable | remove ID | state ID STATE | volume ID 0..1");
}
const sv::tool::Verb kEndpoint{
    "endpoint", "endpoint add render|capture NAME [options] | add cable | remove ID | state ID STATE | volume ID V",
    "Adds an endpoint (options: --form-factor N, --rate HZ, --channels N, --period-ms MS, --drift-ppm PPM,\n"
    "--pre-master, --no-rate-adjust, --adapter NAME) or the virtual cable pair, removes one, sets its state\n"
    "(active, disabled, notpresent, unplugged) or its master volume. ID is an endpoint id, guid or name.",
    &runEndpoint};
SV_TOOL_VERB(kEndpoint);

// Ctrl+C or a termination request ends a running scene cleanly: its
// applications stop and leave the simulated PC's process list.
std::atomic<bool> g_sceneCancel{false};
// Only sets the flag. runScene reads it through opt.cancel, and the --loop check below reads it
// between runs.
extern "C" void cancelScene(int) { g_sceneCancel.store(true); }

int runScene(const Args& args) {
    static const char* kUsage = "scene run FILE [--speed X] [--loop]";
    if (args.size() < 2 || args[0] != "run") return usageError(kUsage);
    SceneOptions opt;
    bool loop = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        // --speed needs a following number above 0; anything else ends with the usage text and the
        // hint.
        if (args[i] == "--speed" && i + 1 < args.size() && parseDouble(args[i + 1], opt.speed) && opt.speed > 0) {
            ++i;
            continue;
        }
        if (args[i] == "--loop") {
            loop = true;
            continue;
        }
        return usageError(std::string(kUsage) + " (X above 0)");
    }
    std::string err;
    auto scene = loadScene(args[1], &err);
    if (!scene) {
        std::fprintf(stderr, "sonvari-host: %s\n", err.c_str());
        return 1;
    }
    // The handlers are installed only after the scene has loaded, so usage and load errors keep
    // the default signal behaviour.
    struct sigaction action {};
    action.sa_handler = cancelScene;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    opt.cancel = &g_sceneCancel;
    // Each line is flushed so that it appears at once even when stdout is a pipe.
    opt.log = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    // With --loop the scene starts again until a signal sets the flag. Any failing run ends the
    // verb with 1, and the recordings are printed after each run.
    do {
        SceneResult r = sv::audio::runScene(*scene, opt);
        if (!r.ok) {
            std::fprintf(stderr, "sonvari-host: %s: %s\n", args[1].c_str(), r.error.c_str());
            return 1;
        }
        for (const auto& f : r.recordings) std::printf("recording: %s\n", f.string().c_str());
    } while (loop && !g_sceneCancel.load());
    return 0;
}
const sv::tool::Verb kScene{"scene", "scene run FILE [--speed X] [--loop]",
                            "Runs a scene (endpoints, defaults, applications, recordings) until it ends and prints\n"
                            "where its recordings were written. --speed runs it X times faster than real time;\n"
                            "--loop starts it again whenever it ends. Ctrl+C or SIGTERM ends it early.",
                            &runScene};
SV_TOOL_VERB(kScene);

int runApo(const Args& args) {
    if (args.size() != 3 || (args[0] != "bind" && args[0] != "unbind"))
        return usageError("apo bind|unbind CLSID ENDPOINT");
    // The class id is checked before the endpoint is looked up, so a malformed id never reaches
    // the endpoint lookup.
    if (!sv::guidFromString(args[1])) return usageError("'" + args[1] + "' is no class id");
    DeviceState s = snapshot();
    const Endpoint* e = findEndpoint(s, args[2]);
    if (!e) return usageError("no endpoint '" + args[2] + "'");
    if (e->flow != Flow::Render) return usageError("effects are bound to render endpoints");
    if (args[0] == "unbind") {
        // Both sides are compared in the form guidToString gives, so a differently written
        // spelling of the bound id still matches. Unbinding binds the empty string.
        if (e->effectClsid != sv::guidToString(*sv::guidFromString(args[1]))) {
            std::fprintf(stderr, "sonvari-host: %s is not bound to that endpoint\n", args[1].c_str());
            return 1;
        }
        return bindEffect(e->id(), "") ? 0 : 1;
    }
    return bindEffect(e->id(), args[1]) ? 0 : 1;
}
const sv::tool::Verb kApo{"apo", "apo bind|unbind CLSID ENDPOINT",
                          "Binds an effect module (a registered in-process server) to a render endpoint, or unbinds it.",
                          &runApo};
SV_TOOL_VERB(kApo);

int runSessions(const Args& args) {
    if (args.size() != 1) return usageError("sessions ENDPOINT");
    DeviceState s = snapshot();
    const Endpoint* e = findEndpoint(s, args[0]);
    if (!e) return usageError("no endpoint '" + args[0] + "'");
    // COM is initialised only for this verb. The ComPtrs live in the inner block so they are
    // released before CoUninitialize.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int rc = 1;
    {
        sv::ComPtr<IMMDeviceEnumerator> en;
        sv::ComPtr<IMMDevice> dev;
        sv::ComPtr<IAudioSessionManager2> mgr;
        sv::ComPtr<IAudioSessionEnumerator> list;
        std::u16string id = e->id();
        // The chain stops at the first failing step. Any failure prints the message below and
        // leaves rc at 1.
        if (SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                       reinterpret_cast<void**>(en.GetAddressOf()))) &&
            SUCCEEDED(en->GetDevice(id.c_str(), dev.GetAddressOf())) &&
            SUCCEEDED(dev->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr,
                                    reinterpret_cast<void**>(mgr.GetAddressOf()))) &&
            SUCCEEDED(mgr->GetSessionEnumerator(list.GetAddressOf()))) {
            int n = 0;
            list->GetCount(&n);
            // Indexed by the AudioSessionState value: inactive, active and expired in that order.
            static const char* states[3] = {"inactive", "active", "expired"};
            for (int i = 0; i < n; ++i) {
                sv::ComPtr<IAudioSessionControl> c;
                sv::ComPtr<IAudioSessionControl2> c2;
                sv::ComPtr<ISimpleAudioVolume> vol;
                // A session that lacks either interface is skipped rather than ending the listing.
                if (FAILED(list->GetSession(i, c.GetAddressOf())) || FAILED(c.As(&c2)) || FAILED(c.As(&vol))) continue;
                AudioSessionState st = AudioSessionStateInactive;
                DWORD pid = 0;
                float v = 0;
                BOOL mute = FALSE;
                LPWSTR inst = nullptr;
                c2->GetState(&st);
                c2->GetProcessId(&pid);
                vol->GetMasterVolume(&v);
                vol->GetMute(&mute);
                c2->GetSessionInstanceIdentifier(&inst);
                // A null identifier prints as empty text.
                std::printf("pid %u  %-8s volume %.2f%s%s  %s\n", pid, states[st], static_cast<double>(v),
                            mute ? " muted" : "", c2->IsSystemSoundsSession() == S_OK ? "  [system sounds]" : "",
                            inst ? sv::toUtf8(inst).c_str() : "");
                // The identifier string belongs to the caller after GetSessionInstanceIdentifier,
                // so it is freed once per session, after printing.
                CoTaskMemFree(inst);
            }
            rc = 0;
        } else {
            std::fprintf(stderr, "sonvari-host: the sessions of that endpoint cannot be read (is it active?)\n");
        }
    }
    CoUninitialize();
    return rc;
}
const sv::tool::Verb kSessions{"sessions", "sessions ENDPOINT",
                               "Lists the audio sessions of an endpoint: process, state, volume, identifier.",
                               &runSessions};
SV_TOOL_VERB(kSessions);

}  // namespace
