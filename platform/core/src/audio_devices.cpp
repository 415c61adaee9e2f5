/*
 * Keeps the list of simulated audio endpoints for a root in a JSON state file that every process
 * shares, and tells in-process listeners about changes. Readers go through sharedState, which
 * reuses one parsed copy while a shared change counter and the file's signature stay the same.
 * Writers go through modify, which reads, edits and rewrites the file under a file lock, then
 * raises the counter so the watchers of every process wake. The public setters such as addEndpoint
 * and setVolume are lambdas over modify. One watcher thread per process sleeps on that counter,
 * carries out due delayed default switches, diffs each new state against the last one it saw, and
 * calls listeners on its own thread.
 */
#include "platform/audio_devices.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "audio_internal.h"
#include "audio_json.h"
#include "futex_waitv.h"
#include "platform/hostroot.h"
#include "platform/wstring.h"

namespace sv::audio {
namespace fs = std::filesystem;
using json::Value;

// Property keys that diff attaches to PropertyChanged notifications; each pairs a format
// identifier with a property id, and diff picks the key by which endpoint field changed.
const PROPERTYKEY PKEY_Device_FriendlyName_Key{
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
const PROPERTYKEY PKEY_Device_DeviceDesc_Key{
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 2};
const PROPERTYKEY PKEY_DeviceInterface_FriendlyName_Key{
    {0x026e516e, 0xb814, 0x414b, {0x83, 0xcd, 0x85, 0x6d, 0x6f, 0xef, 0x48, 0x22}}, 2};
const PROPERTYKEY PKEY_Device_EnumeratorName_Key{
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 24};
const PROPERTYKEY PKEY_AudioEndpoint_FormFactor_Key{
    {0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 0};
const PROPERTYKEY PKEY_Device_ContainerId_Key{
    {0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}}, 2};

// Builds the id handed out for an endpoint: a fixed prefix chosen by flow, followed by the stored
// guid. parseEndpointId accepts exactly this form back, so the guid must already be stored
// lower-case for the round trip to work.
std::u16string Endpoint::id() const {
    std::u16string prefix = flow == Flow::Render ? u"{0.0.0.00000000}." : u"{0.0.1.00000000}.";
    return prefix + sv::fromUtf8(guid);
}

// Linear search by exact string match on the stored guid; guids read from JSON are lower-cased, so
// callers must pass the lower-case form. The flow is not checked here, so when one guid is used
// for both flows the first endpoint in list order wins.
const Endpoint* DeviceState::find(std::string_view guid) const {
    for (const auto& e : endpoints)
        if (e.guid == guid) return &e;
    return nullptr;
}
// Mutable twin of the lookup above; the pointer stays valid only until endpoints is resized.
Endpoint* DeviceState::find(std::string_view guid) {
    for (auto& e : endpoints)
        if (e.guid == guid) return &e;
    return nullptr;
}
// Resolves an id from Endpoint::id. The prefix must parse and must also match the flow of the
// endpoint found by guid, so a render id that names a capture guid gives nullptr.
const Endpoint* DeviceState::findById(std::u16string_view id) const {
    auto p = parseEndpointId(id);
    if (!p) return nullptr;
    const Endpoint* e = find(p->guid);
    return e && e->flow == p->flow ? e : nullptr;
}
// Mutable twin of findById, with the same prefix and flow checks.
Endpoint* DeviceState::findById(std::u16string_view id) {
    auto p = parseEndpointId(id);
    if (!p) return nullptr;
    Endpoint* e = find(p->guid);
    return e && e->flow == p->flow ? e : nullptr;
}

// Splits an endpoint id into flow and guid. Returns nullopt when the prefix is neither form, when
// the rest is not a GUID, or when the rest is not already the lower-case canonical text of that
// GUID. An upper-case copy of a valid id is therefore refused, because the comparison is against
// asciiLower(guidToString(g)).
std::optional<ParsedId> parseEndpointId(std::u16string_view id) {
    constexpr std::u16string_view kRender = u"{0.0.0.00000000}.";
    constexpr std::u16string_view kCapture = u"{0.0.1.00000000}.";
    // Flow starts as Render and is overwritten only on the capture prefix.
    ParsedId out{Flow::Render, {}};
    std::u16string_view rest;
    if (id.substr(0, kRender.size()) == kRender) {
        rest = id.substr(kRender.size());
    } else if (id.substr(0, kCapture.size()) == kCapture) {
        out.flow = Flow::Capture;
        rest = id.substr(kCapture.size());
    } else {
        return std::nullopt;
    }
    auto g = sv::guidFromU16(rest);
    if (!g) return std::nullopt;
    // Ids compare exactly on Windows; ours are written lower-case.
    out.guid = sv::toUtf8(rest);
    if (out.guid != sv::asciiLower(sv::guidToString(*g))) return std::nullopt;
    return out;
}

// ---------------------------------------------------------------- JSON form
namespace {

// Text for a state in the JSON. Any value outside the four known states is written as active, so
// it reads back as kStateActive.
const char* stateWord(DWORD s) {
    switch (s) {
    case kStateActive: return "active";
    case kStateDisabled: return "disabled";
    case kStateNotPresent: return "notpresent";
    case kStateUnplugged: return "unplugged";
    default: return "active";
    }
}
// Indexed by role 0 to 2 and by static_cast<int>(Flow), so this order must match the role numbers
// and the Flow enumerators. stateToText and stateFromText use the same tables for keys.
const char* kRoleWords[3] = {"console", "multimedia", "communications"};
const char* kFlowWords[2] = {"render", "capture"};

// Formats an HRESULT as 0x followed by eight upper-case hex digits, highest nibble first. For
// example, -1 gives 0xFFFFFFFF and 1 gives 0x00000001. hrFromText reads this form back.
std::string hrText(HRESULT hr) {
    static const char* hex = "0123456789ABCDEF";
    std::string s = "0x";
    auto u = static_cast<std::uint32_t>(hr);
    for (int i = 7; i >= 0; --i) s += hex[(u >> (i * 4)) & 15];
    return s;
}

// Writes every MixFormat field under the keys formatFromJson reads; the type word stands for
// isFloat.
Value formatToJson(const MixFormat& f) {
    Value v = Value::object();
    v.set("rate", f.rate);
    v.set("channels", static_cast<int>(f.channels));
    v.set("bits", static_cast<int>(f.bits));
    v.set("validBits", static_cast<int>(f.validBits));
    v.set("type", f.isFloat ? "float" : "pcm");
    v.set("extensible", f.extensible);
    v.set("channelMask", f.channelMask);
    return v;
}

// Writes one endpoint. Empty or unset optional fields are left out, and endpointFromJson supplies
// the same defaults when they are missing: no activation failure and Tracked level values. Flow,
// state and loopback tap are written as words.
Value endpointToJson(const Endpoint& e) {
    Value v = Value::object();
    v.set("guid", e.guid);
    v.set("flow", kFlowWords[static_cast<int>(e.flow)]);
    v.set("state", stateWord(e.state));
    if (!e.friendlyName.empty()) v.set("friendlyName", sv::toUtf8(e.friendlyName));
    if (!e.description.empty()) v.set("description", sv::toUtf8(e.description));
    if (!e.interfaceName.empty()) v.set("interfaceName", sv::toUtf8(e.interfaceName));
    if (!e.enumeratorName.empty()) v.set("enumerator", sv::toUtf8(e.enumeratorName));
    if (e.formFactor) v.set("formFactor", *e.formFactor);
    if (e.containerId) v.set("containerId", sv::asciiLower(sv::guidToString(*e.containerId)));
    v.set("format", formatToJson(e.format));
    v.set("volume", static_cast<double>(e.volume));
    v.set("mute", e.mute);
    v.set("periodHns", e.periodHns);
    v.set("driftPpm", e.driftPpm);
    v.set("loopbackTap", e.loopbackPostMaster ? "post-master" : "pre-master");
    v.set("rateAdjust", e.rateAdjust);
    if (e.activationFails) v.set("activationFails", true);
    if (!e.cablePeer.empty()) v.set("cablePeer", e.cablePeer);
    if (!e.effectClsid.empty()) v.set("effect", e.effectClsid);
    if (!e.sourceWav.empty()) v.set("sourceWav", sv::toUtf8(e.sourceWav));
    if (e.levelValues != LevelValues::Tracked)
        v.set("levelValues", e.levelValues == LevelValues::Frozen ? "frozen" : "absent");
    return v;
}

}  // namespace

namespace detail {

// Accepts both notpresent and not-present for the same state; stateWord only writes the first.
std::optional<DWORD> stateFromWord(std::string_view w) {
    if (w == "active") return kStateActive;
    if (w == "disabled") return kStateDisabled;
    if (w == "notpresent" || w == "not-present") return kStateNotPresent;
    if (w == "unplugged") return kStateUnplugged;
    return std::nullopt;
}

// Fills f from a JSON object, with defaults for missing keys: 48000 Hz, 2 channels, float, and 32
// bits for float or 16 for pcm. f is reset first, so a false return leaves it partly filled, with
// err holding the reason.
bool formatFromJson(const Value& v, MixFormat& f, std::string& err) {
    if (!v.isObject()) {
        err = "\"format\" must be an object";
        return false;
    }
    f = MixFormat{};
    f.rate = static_cast<std::uint32_t>(v["rate"].asNumber(48000));
    f.channels = static_cast<std::uint16_t>(v["channels"].asNumber(2));
    std::string type = v["type"].stringOr("float");
    f.isFloat = type == "float";
    f.bits = static_cast<std::uint16_t>(v["bits"].asNumber(f.isFloat ? 32 : 16));
    f.validBits = static_cast<std::uint16_t>(v["validBits"].asNumber(f.bits));
    f.extensible = v["extensible"].asBool(true);
    // Default channel mask: mono gives 0x4 and stereo 0x3. Other counts set the low bits, e.g. 6
    // channels give (1 << 6) - 1 = 0x3F.
    std::uint32_t defMask = f.channels == 1 ? 0x4u : f.channels == 2 ? 0x3u : (1u << f.channels) - 1u;
    f.channelMask = static_cast<std::uint32_t>(v["channelMask"].asNumber(defMask));
    // The type is checked only after every field is read; an unknown type is refused rather than
    // treated as pcm.
    if (type != "float" && type != "pcm") {
        err = "format type must be \"float\" or \"pcm\"";
        return false;
    }
    if (f.rate < 8000 || f.rate > 384000) {
        err = "format rate must lie between 8000 and 384000";
        return false;
    }
    if (f.channels < 1 || f.channels > 8) {
        err = "format channels must lie between 1 and 8";
        return false;
    }
    // Float needs 32 bits; pcm allows 16, 24 or 32.
    if (f.isFloat ? f.bits != 32 : (f.bits != 16 && f.bits != 24 && f.bits != 32)) {
        err = "format bits must be 32 for float and 16, 24 or 32 for pcm";
        return false;
    }
    // An out-of-range validBits is corrected, not refused. For example, pcm with bits 24 and
    // validBits 30 ends with 24, and validBits 4 also becomes the bits value.
    if (f.validBits > f.bits || f.validBits < 8) f.validBits = f.bits;
    return true;
}

// Reads one endpoint, resetting e first. An empty guid passes here, though stateFromText refuses
// it for stored endpoints; a given guid is lower-cased and must parse as a GUID. Each failed check
// sets err and returns false, leaving e partly filled.
bool endpointFromJson(const Value& v, Endpoint& e, std::string& err) {
    if (!v.isObject()) {
        err = "an endpoint must be an object";
        return false;
    }
    e = Endpoint{};
    e.guid = sv::asciiLower(v["guid"].stringOr(""));
    if (!e.guid.empty() && !sv::guidFromString(e.guid)) {
        err = "endpoint guid \"" + e.guid + "\" is not a braced GUID";
        return false;
    }
    std::string flow = v["flow"].stringOr("render");
    if (flow != "render" && flow != "capture") {
        err = "endpoint flow must be \"render\" or \"capture\"";
        return false;
    }
    e.flow = flow == "render" ? Flow::Render : Flow::Capture;
    auto st = stateFromWord(v["state"].stringOr("active"));
    if (!st) {
        err = "endpoint state must be active, disabled, notpresent or unplugged";
        return false;
    }
    e.state = *st;
    e.friendlyName = sv::fromUtf8(v["friendlyName"].stringOr(""));
    e.description = sv::fromUtf8(v["description"].stringOr(""));
    e.interfaceName = sv::fromUtf8(v["interfaceName"].stringOr(""));
    e.enumeratorName = sv::fromUtf8(v["enumerator"].stringOr(""));
    // formFactor stays unset unless the key is a number; a value of another type is ignored, not
    // an error.
    if (v["formFactor"].isNumber()) e.formFactor = static_cast<std::uint32_t>(v["formFactor"].asNumber());
    if (v["containerId"].isString()) {
        e.containerId = sv::guidFromString(v["containerId"].asString());
        if (!e.containerId) {
            err = "endpoint containerId is not a braced GUID";
            return false;
        }
    }
    // The format is parsed only when the key exists; otherwise the MixFormat defaults from the
    // reset stand.
    if (const Value* f = v.find("format")) {
        if (!formatFromJson(*f, e.format, err)) return false;
    }
    // An out-of-range volume is clamped, e.g. 1.7 becomes 1.0, while an out-of-range period or
    // drift is an error.
    e.volume = std::clamp(static_cast<float>(v["volume"].asNumber(1.0)), 0.0f, 1.0f);
    e.mute = v["mute"].asBool(false);
    // periodMs wins over periodHns when both exist. For example, 10 ms gives 10 * 10000 = 100000
    // hns, which is also the default. The allowed range of 10000 to 1000000 hns is 1 to 100 ms.
    if (v["periodMs"].isNumber()) e.periodHns = static_cast<std::int64_t>(v["periodMs"].asNumber() * 10000.0);
    else e.periodHns = static_cast<std::int64_t>(v["periodHns"].asNumber(100000));
    if (e.periodHns < 10000 || e.periodHns > 1000000) {
        err = "endpoint period must lie between 1 and 100 ms";
        return false;
    }
    e.driftPpm = v["driftPpm"].asNumber(0);
    if (e.driftPpm < -10000 || e.driftPpm > 10000) {
        err = "endpoint driftPpm must lie between -10000 and 10000";
        return false;
    }
    std::string tap = v["loopbackTap"].stringOr("post-master");
    if (tap != "post-master" && tap != "pre-master") {
        err = "loopbackTap must be \"post-master\" or \"pre-master\"";
        return false;
    }
    e.loopbackPostMaster = tap == "post-master";
    e.rateAdjust = v["rateAdjust"].asBool(true);
    e.activationFails = v["activationFails"].asBool(false);
    // The cable peer guid is lower-cased like the endpoint guid, so find matches it; the effect
    // CLSID is kept as written.
    e.cablePeer = sv::asciiLower(v["cablePeer"].stringOr(""));
    e.effectClsid = v["effect"].stringOr("");
    e.sourceWav = sv::fromUtf8(v["sourceWav"].stringOr(""));
    const std::string levels = v["levelValues"].stringOr("tracked");
    if (levels != "tracked" && levels != "frozen" && levels != "absent") {
        err = "levelValues must be \"tracked\", \"frozen\" or \"absent\"";
        return false;
    }
    e.levelValues = levels == "frozen" ? LevelValues::Frozen : levels == "absent" ? LevelValues::Absent : LevelValues::Tracked;
    return true;
}

// Serializes the whole state as version 1: endpoints in list order, defaults as a flow-to-role map
// of guids, the policy with failCode as hex text, and the pending switches. stateFromText is the
// inverse.
std::string stateToText(const DeviceState& s) {
    Value root = Value::object();
    root.set("version", 1);
    root.set("serial", s.serial);
    Value eps = Value::array();
    for (const auto& e : s.endpoints) eps.push(endpointToJson(e));
    root.set("endpoints", std::move(eps));
    Value defs = Value::object();
    for (int f = 0; f < 2; ++f) {
        Value roles = Value::object();
        for (int r = 0; r < 3; ++r) roles.set(kRoleWords[r], s.defaults[f][r]);
        defs.set(kFlowWords[f], std::move(roles));
    }
    root.set("defaults", std::move(defs));
    Value pol = Value::object();
    pol.set("failNext", s.policy.failNext);
    pol.set("failCode", hrText(s.policy.failCode));
    pol.set("noSwitchNext", s.policy.noSwitchNext);
    pol.set("switchDelayMs", s.policy.switchDelayMs);
    root.set("policy", std::move(pol));
    Value pend = Value::array();
    for (const auto& p : s.pending) {
        Value v = Value::object();
        v.set("flow", kFlowWords[static_cast<int>(p.flow)]);
        v.set("role", p.role);
        v.set("guid", p.guid);
        v.set("dueEpochMs", p.dueEpochMs);
        pend.push(std::move(v));
    }
    root.set("pending", std::move(pend));
    return json::write(root);
}

// Reads failCode either as a JSON number or as text in any base that stoull accepts with base 0:
// 0x for hex, a leading 0 for octal, otherwise decimal. The whole string must be consumed, so
// "0x1z" gives nullopt. The value is cut to 32 bits before it becomes an HRESULT, and any
// exception from stoull gives nullopt.
std::optional<HRESULT> hrFromText(const Value& v) {
    if (v.isNumber()) return static_cast<HRESULT>(static_cast<std::int64_t>(v.asNumber()));
    if (!v.isString()) return std::nullopt;
    try {
        std::size_t used = 0;
        unsigned long long u = std::stoull(v.asString(), &used, 0);
        if (used != v.asString().size()) return std::nullopt;
        return static_cast<HRESULT>(static_cast<std::uint32_t>(u));
    } catch (...) {
        return std::nullopt;
    }
}

// Parses a whole document into s. s is reset before the endpoints are read, so on false it may
// hold part of the data; callers of readState replace it in that case. Missing sections leave
// defaults: no endpoints, empty default slots and a zero policy.
bool stateFromText(std::string_view text, DeviceState& s, std::string& err) {
    auto parsed = json::parse(text);
    if (!parsed.value) {
        err = parsed.error;
        return false;
    }
    const Value& root = *parsed.value;
    if (!root.isObject()) {
        err = "the document must be an object";
        return false;
    }
    s = DeviceState{};
    s.serial = static_cast<std::uint64_t>(root["serial"].asNumber(0));
    for (const auto& ev : root["endpoints"].items()) {
        Endpoint e;
        if (!endpointFromJson(ev, e, err)) return false;
        // Stored endpoints need a guid, since find, the default slots and the ids all key on it.
        if (e.guid.empty()) {
            err = "an endpoint has no guid";
            return false;
        }
        s.endpoints.push_back(std::move(e));
    }
    for (int f = 0; f < 2; ++f)
        for (int r = 0; r < 3; ++r)
            s.defaults[f][r] = sv::asciiLower(root["defaults"][kFlowWords[f]][kRoleWords[r]].stringOr(""));
    const Value& pol = root["policy"];
    s.policy.failNext = static_cast<int>(pol["failNext"].asNumber(0));
    // An unreadable failCode keeps the DeviceState default rather than failing the load.
    if (auto hr = hrFromText(pol["failCode"])) s.policy.failCode = *hr;
    s.policy.noSwitchNext = static_cast<int>(pol["noSwitchNext"].asNumber(0));
    s.policy.switchDelayMs = static_cast<int>(pol["switchDelayMs"].asNumber(0));
    // Pending switches are read leniently: any flow word other than capture means render. Entries
    // whose role is outside 0 to 2 are dropped, because applyDuePending indexes defaults by role.
    for (const auto& pv : root["pending"].items()) {
        PendingSwitch p;
        p.flow = pv["flow"].stringOr("render") == "capture" ? Flow::Capture : Flow::Render;
        p.role = static_cast<int>(pv["role"].asNumber(0));
        p.guid = pv["guid"].stringOr("");
        p.dueEpochMs = static_cast<std::int64_t>(pv["dueEpochMs"].asNumber(0));
        if (p.role >= 0 && p.role < 3) s.pending.push_back(p);
    }
    return true;
}

// The state a root starts with: one render and one capture endpoint sharing a containerId, each
// the default of its flow for all three roles, at serial 1. sharedState and modify write it when
// no state file exists, and fall back to it when the file cannot be parsed and no cached copy
// exists.
DeviceState freshState() {
    DeviceState s;
    Endpoint spk;
    spk.guid = "{b3f8fa53-0004-438e-9003-51a46e139bfc}";
    spk.flow = Flow::Render;
    spk.friendlyName = u"Speakers (Realtek(R) Audio)";
    spk.description = u"Speakers";
    spk.interfaceName = u"Realtek(R) Audio";
    spk.enumeratorName = u"HDAUDIO";
    spk.formFactor = 1;
    spk.containerId = sv::guidFromString("{00000000-0000-0000-ffff-ffffffffffff}");
    Endpoint mic;
    mic.guid = "{5a1e7c2d-6b3f-4e8a-9d10-2c4b6f8e0a11}";
    mic.flow = Flow::Capture;
    mic.friendlyName = u"Microphone (Realtek(R) Audio)";
    mic.description = u"Microphone";
    mic.interfaceName = u"Realtek(R) Audio";
    mic.enumeratorName = u"HDAUDIO";
    mic.formFactor = 4;
    mic.containerId = spk.containerId;
    mic.format.channels = 2;
    mic.loopbackPostMaster = true;
    for (int r = 0; r < 3; ++r) {
        s.defaults[0][r] = spk.guid;
        s.defaults[1][r] = mic.guid;
    }
    s.endpoints.push_back(spk);
    s.endpoints.push_back(mic);
    s.serial = 1;
    return s;
}

// Both paths sit under the current host root, so a root change moves both the state and its lock.
fs::path stateFile() { return sv::host::pathIn("audio/devices.json"); }
fs::path lockFile() { return sv::host::pathIn("audio/devices.lock"); }

}  // namespace detail

// ---------------------------------------------------------------- cache
namespace {

// Identity of the state file at one moment: inode, size, modification time in ns, and the
// generation of the host root. An ino of 0 means stat failed, which sharedState treats as no file
// yet.
struct FileSig {
    std::uint64_t ino = 0, size = 0;
    std::int64_t mtimeNs = 0;
    std::uint64_t gen = 0;
    bool operator==(const FileSig&) const = default;
};

// Taking the generation along with stat lets a root switch invalidate the cache even when the new
// root's file matches on every other field.
FileSig sigOf(const fs::path& p) {
    FileSig s;
    s.gen = sv::host::generation();
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
        s.ino = st.st_ino;
        s.size = static_cast<std::uint64_t>(st.st_size);
        s.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return s;
}

// Every writer raises a counter in a small shared file beside the state
// (under the state lock), so that a reader sees any change with one load
// even when two writes fall into one time stamp of the file system. The
// file's signature is compared as well: it catches the state file being
// replaced by something that does not know the counter.
//
// The counter is also what the watchers of every process sleep on: a writer
// wakes them through a futex on the counter's low 32-bit half (shared, not
// private: the file is mapped by every process of the root, and the kernel
// keys a shared futex by the file's page, not by the address).
static_assert(std::endian::native == std::endian::little, "the futex word is the counter's first half");

// Owns the 8-byte shared mapping of the change counter. value and word() alias the same bytes: the
// 64-bit counter and its low 32-bit half for futex calls. It cannot be copied, so only its
// shared_ptr holders decide when it is unmapped.
struct CounterMap {
    void* base = nullptr;
    std::atomic<std::uint64_t>* value = nullptr;
    CounterMap() = default;
    CounterMap(const CounterMap&) = delete;
    CounterMap& operator=(const CounterMap&) = delete;
    ~CounterMap() {
        if (base) ::munmap(base, sizeof(std::uint64_t));
    }
    std::uint32_t* word() const { return static_cast<std::uint32_t*>(base); }
};

struct ChangeCounter {
    // Shared with a watcher sleeping on it, so that a change of root does
    // not unmap the word under its wait.
    std::shared_ptr<CounterMap> map;
    // Generation of the host root this mapping belongs to; a different generation makes
    // counterLocked start over.
    std::uint64_t rootGen = 0;
    fs::path stateFile;  // kept: making the path creates its folders
};

// Guards g_cacheSig, g_cacheCount, g_cache and g_counter.
std::mutex g_cacheMutex;
// The signature and counter value taken when g_cache was parsed; both must still match for the
// cache to be reused.
FileSig g_cacheSig;
std::uint64_t g_cacheCount = 0;
// Never destroyed: a thread the program leaves running at its end may still
// use it while the process's exit handlers run.
std::shared_ptr<const DeviceState>& g_cache = *new std::shared_ptr<const DeviceState>;  // null until the first read
// Never destroyed, for the same reason as g_cache.
ChangeCounter& g_counter = *new ChangeCounter;

void ringWatcher();

// The counter of the current root, mapped once per root; nullptr when it
// cannot be mapped (then every read goes to the file). Needs g_cacheMutex.
std::atomic<std::uint64_t>* counterLocked(std::uint64_t rootGen) {
    // For the same root the earlier result is reused, including a failed mapping, so a counter
    // file that could not be mapped is not tried again until the generation changes.
    if (g_counter.rootGen == rootGen) return g_counter.map ? g_counter.map->value : nullptr;
    // Dropping the old ChangeCounter releases this reference to the old mapping; a watcher still
    // waiting on it keeps its own.
    g_counter = ChangeCounter{};
    g_counter.rootGen = rootGen;
    g_counter.stateFile = detail::stateFile();
    // The watcher may sleep on the previous root's word, or on none.
    ringWatcher();
    // The file is made if missing and grown to 8 bytes if shorter. The new bytes are zero, so a
    // fresh counter starts at 0. The descriptor can be closed once mapped, because the mapping
    // keeps the file.
    int fd = ::open(sv::host::pathIn("audio/devices.count").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    bool sized = ::fstat(fd, &st) == 0 &&
                 (st.st_size >= static_cast<off_t>(sizeof(std::uint64_t)) ||
                  ::ftruncate(fd, static_cast<off_t>(sizeof(std::uint64_t))) == 0);
    void* base = sized ? ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
    ::close(fd);
    if (base == MAP_FAILED) return nullptr;
    auto map = std::make_shared<CounterMap>();
    map->base = base;
    map->value = static_cast<std::atomic<std::uint64_t>*>(base);
    g_counter.map = std::move(map);
    return g_counter.map->value;
}

// The counter when it is mapped for this root already (never makes the file:
// a root that was removed stays removed).
std::shared_ptr<CounterMap> mappedCounter(std::uint64_t rootGen) {
    // Only reads; counterLocked is what makes and maps the file.
    std::lock_guard lock(g_cacheMutex);
    if (g_counter.rootGen != rootGen) return nullptr;
    return g_counter.map;
}

// Wakes every waiter on word. shared must match how they wait: a shared wake does not reach
// private waits, which the kernel keys by address within this process.
void futexWake(std::uint32_t* word, bool shared) {
    ::syscall(SYS_futex, word, FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), INT_MAX, nullptr, nullptr, 0);
}

// Maps the counter first if needed, then increments it outside g_cacheMutex and wakes every
// waiter. A wrap of the low half still changes the word: 0xFFFFFFFF becomes 0 as the high half
// takes the carry, so waiters sleeping on the old low value wake.
void raiseCounter() {
    std::shared_ptr<CounterMap> map;
    {
        std::lock_guard lock(g_cacheMutex);
        if (counterLocked(sv::host::generation())) map = g_counter.map;
    }
    if (!map) {
        // Without a counter only this process's watcher can be told.
        ringWatcher();
        return;
    }
    map->value->fetch_add(1, std::memory_order_seq_cst);
    futexWake(map->word(), true);
}

// Reads the file; a missing or unreadable file gives a fresh PC (written back
// under the lock by the caller when it holds it).
bool readState(DeviceState& out, bool& fresh) {
    // Returns true with fresh set when there is no readable file. Returns false only when the file
    // exists but does not parse; out is then partly filled and must not be used.
    fresh = false;
    auto text = sv::host::readFile(detail::stateFile());
    if (!text) {
        out = detail::freshState();
        fresh = true;
        return true;
    }
    std::string err;
    if (!detail::stateFromText(*text, out, err)) {
        sv::host::log("audio/devices.json: " + err + " - keeping the last good state");
        return false;
    }
    return true;
}

// Callers hold the file lock. The counter is raised after the file is replaced, so any reader that
// sees the new count reads the new file. The registry and controls are then synced from the same
// state.
void writeState(const DeviceState& s) {
    sv::host::writeFileAtomic(detail::stateFile(), detail::stateToText(s));
    raiseCounter();
    detail::syncRegistry(s);
    detail::publishControls(s);
}

}  // namespace

// Readers share one parsed copy until the state changes.
std::shared_ptr<const DeviceState> detail::sharedState() {
    fs::path file;
    std::uint64_t count = 0;
    FileSig sig;
    {
        std::lock_guard lock(g_cacheMutex);
        auto* counter = counterLocked(sv::host::generation());
        file = g_counter.stateFile;
        // The counter is read before the file: a write in between is seen
        // as a change by the next call.
        if (counter) count = counter->load(std::memory_order_acquire);
        sig = sigOf(file);
        // Fast path: g_cache is reused only when the counter is mapped, the file exists, and both
        // the file signature and the count match what the cache was built from. Without a mapped
        // counter, every call reads the file.
        if (counter && g_cache && sig.ino != 0 && g_cacheSig == sig && g_cacheCount == count) return g_cache;
    }
    DeviceState s;
    bool fresh = false;
    // No file yet. The lock stops two processes from making it at once, and readState inside the
    // lock picks up a file that another process wrote meanwhile.
    if (sig.ino == 0) {
        // First use of this root: make the healthy PC under the lock.
        sv::host::FileLock lock(detail::lockFile());
        if (!readState(s, fresh)) s = detail::freshState();
        if (fresh) writeState(s);
        std::lock_guard cl(g_cacheMutex);
        // Count and signature are taken again after the write, so the cache matches the file just
        // written and the next call takes the fast path.
        if (auto* counter = counterLocked(sv::host::generation())) count = counter->load(std::memory_order_acquire);
        sig = sigOf(file);
    } else if (!readState(s, fresh)) {
        std::lock_guard lock(g_cacheMutex);
        if (g_cache && g_cacheSig.gen == sig.gen) return g_cache;
        s = detail::freshState();
    }
    // Each reader holds its own shared_ptr, so replacing g_cache never frees a copy that is still
    // in use.
    auto shared = std::make_shared<const DeviceState>(std::move(s));
    std::lock_guard lock(g_cacheMutex);
    g_cache = shared;
    g_cacheSig = sig;
    g_cacheCount = count;
    return shared;
}

// Copies the shared state so the caller can edit it freely.
DeviceState snapshot() { return *detail::sharedState(); }

// Read-modify-write under the cross-process file lock. fn edits a copy and returns whether it
// changed anything; only then are the serial raised and the file written. A missing file is
// written even when fn changes nothing, so the first modify creates the state. Returns fn's
// result.
bool modify(const std::function<bool(DeviceState&)>& fn) {
    bool changed = false;
    {
        sv::host::FileLock lock(detail::lockFile());
        DeviceState s;
        bool fresh = false;
        // An unparsable file is not overwritten unless fn reports a change; the cached copy, or
        // else the fresh default, is then the base that gets written.
        if (!readState(s, fresh)) {
            std::lock_guard cl(g_cacheMutex);
            s = g_cache ? *g_cache : detail::freshState();
        }
        changed = fn(s);
        if (changed || fresh) {
            s.serial += 1;
            writeState(s);
        }
    }
    return changed;
}

// Adds or replaces an endpoint by guid, giving it a new lower-case guid when it has none, and
// returns the guid used. The lambda always reports a change, so the serial rises even for an
// identical endpoint.
std::string addEndpoint(Endpoint ep) {
    if (ep.guid.empty()) ep.guid = sv::asciiLower(sv::guidToString(sv::newGuid()));
    std::string guid = ep.guid;
    modify([&](DeviceState& s) {
        // Replacement matches on guid alone, whatever the flow of the old entry.
        if (Endpoint* old = s.find(guid)) {
            *old = ep;
        } else {
            s.endpoints.push_back(ep);
        }
        // A flow without any default takes the first active endpoint, as
        // Windows does when the first device of a kind arrives.
        int f = static_cast<int>(ep.flow);
        if (ep.state == kStateActive)
            for (int r = 0; r < 3; ++r)
                if (s.defaults[f][r].empty() || !s.find(s.defaults[f][r])) s.defaults[f][r] = guid;
        return true;
    });
    return guid;
}

namespace {
// After an endpoint left the active state, defaults that pointed at it move to
// the first active endpoint of the flow (none when there is none).
void repairDefaults(DeviceState& s) {
    // Example: the render console default names an endpoint that was just disabled. The slot is
    // cleared, then set to the first active render endpoint in list order, or left empty when
    // there is none. Slots naming missing guids are repaired the same way.
    for (int f = 0; f < 2; ++f)
        for (int r = 0; r < 3; ++r) {
            const Endpoint* e = s.find(s.defaults[f][r]);
            if (e && e->state == kStateActive) continue;
            s.defaults[f][r].clear();
            for (const auto& c : s.endpoints)
                if (static_cast<int>(c.flow) == f && c.state == kStateActive) {
                    s.defaults[f][r] = c.guid;
                    break;
                }
        }
}
}  // namespace

// Removes the endpoint matching both guid and flow. Streams are invalidated after the lock is
// released, and only when something was removed.
bool removeEndpoint(std::u16string_view id) {
    auto p = parseEndpointId(id);
    if (!p) return false;
    bool ok = modify([&](DeviceState& s) {
        auto it = std::find_if(s.endpoints.begin(), s.endpoints.end(),
                               [&](const Endpoint& e) { return e.guid == p->guid && e.flow == p->flow; });
        if (it == s.endpoints.end()) return false;
        s.endpoints.erase(it);
        repairDefaults(s);
        return true;
    });
    if (ok) detail::invalidateEndpointStreams(p->guid);
    return ok;
}

// Changes the state of an existing endpoint, refusing values outside the four known ones. After
// repairDefaults, an endpoint becoming active takes any slot of its flow that was left empty; for
// example, the only render endpoint coming back fills all three render roles.
bool setEndpointState(std::u16string_view id, DWORD state) {
    if (state != kStateActive && state != kStateDisabled && state != kStateNotPresent && state != kStateUnplugged)
        return false;
    // Parsed only for the guid used after modify; the lookup inside goes through findById.
    auto p = parseEndpointId(id);
    if (!p) return false;
    bool ok = modify([&](DeviceState& s) {
        Endpoint* e = s.findById(id);
        if (!e || e->state == state) return false;
        e->state = state;
        repairDefaults(s);
        if (state == kStateActive) {
            int f = static_cast<int>(e->flow);
            for (int r = 0; r < 3; ++r)
                if (s.defaults[f][r].empty()) s.defaults[f][r] = e->guid;
        }
        return true;
    });
    // Only a move away from active ends streams; activation leaves them alone.
    if (ok && state != kStateActive) detail::invalidateEndpointStreams(p->guid);
    return ok;
}

// Points one role of a flow at an active endpoint of that flow. Returns false for a role outside 0
// to 2, an unknown id, a wrong flow, an inactive endpoint, or an endpoint that is already the
// default.
bool setDefault(Flow flow, int role, std::u16string_view id) {
    if (role < 0 || role > 2) return false;
    return modify([&](DeviceState& s) {
        const Endpoint* e = s.findById(id);
        if (!e || e->flow != flow || e->state != kStateActive) return false;
        std::string& slot = s.defaults[static_cast<int>(flow)][role];
        if (slot == e->guid) return false;
        slot = e->guid;
        return true;
    });
}

// Returns whether the endpoint exists, not whether the value changed. The volume is published
// whenever the endpoint exists, even when unchanged, while the file is written only on a change.
// Out-of-range input is clamped first, e.g. -0.5 becomes 0.
bool setVolume(std::u16string_view id, float scalar) {
    scalar = std::clamp(scalar, 0.0f, 1.0f);
    bool found = false;
    modify([&](DeviceState& s) {
        Endpoint* e = s.findById(id);
        if (!e) return false;
        found = true;
        if (e->volume == scalar) return false;
        e->volume = scalar;
        return true;
    });
    if (found) detail::publishVolume(id, scalar, std::nullopt);
    return found;
}

// Same pattern as setVolume for the mute flag, publishing only the mute part.
bool setMute(std::u16string_view id, bool mute) {
    bool found = false;
    modify([&](DeviceState& s) {
        Endpoint* e = s.findById(id);
        if (!e) return false;
        found = true;
        if (e->mute == mute) return false;
        e->mute = mute;
        return true;
    });
    if (found) detail::publishVolume(id, std::nullopt, mute);
    return found;
}

// An empty clsid clears the binding. Any other value must parse as a GUID and is stored as
// guidToString's text, so two spellings of the same GUID store the same string. Returns whether
// the endpoint exists.
bool bindEffect(std::u16string_view id, std::string_view clsid) {
    std::string value;
    if (!clsid.empty()) {
        auto g = sv::guidFromString(clsid);
        if (!g) return false;
        value = sv::guidToString(*g);
    }
    bool found = false;
    modify([&](DeviceState& s) {
        Endpoint* e = s.findById(id);
        if (!e) return false;
        found = true;
        if (e->effectClsid == value) return false;
        e->effectClsid = value;
        return true;
    });
    return found;
}

// Adds a fixed, linked render and capture pair, each naming the other's guid in cablePeer, and
// returns their ids. An endpoint already present is only set active again, with its other fields
// untouched. Default slots are not changed here.
std::pair<std::u16string, std::u16string> addCablePair() {
    Endpoint in;
    in.guid = "{7c3b1f20-9a4e-4d2b-8e61-0f5a3c9d2b10}";
    in.flow = Flow::Render;
    in.friendlyName = u"CABLE Input (VB-Audio Virtual Cable)";
    in.description = u"CABLE Input";
    in.interfaceName = u"VB-Audio Virtual Cable";
    in.enumeratorName = u"ROOT";
    in.formFactor = 7;  // UnknownDigitalPassthrough, as the cable driver reports
    in.containerId = sv::guidFromString("{1d0c5e4a-3b2f-4a6e-9c8d-7e6f5a4b3c2d}");
    in.cablePeer = "{9e2d4c6b-1a3f-4b5e-8d7c-6f5e4d3c2b1a}";
    // The capture side starts as a copy of the render side, so it shares containerId,
    // interfaceName and enumeratorName.
    Endpoint out = in;
    out.guid = in.cablePeer;
    out.flow = Flow::Capture;
    out.friendlyName = u"CABLE Output (VB-Audio Virtual Cable)";
    out.description = u"CABLE Output";
    out.formFactor = 4;
    out.cablePeer = in.guid;
    modify([&](DeviceState& s) {
        for (const Endpoint* e : {&in, &out}) {
            if (Endpoint* old = s.find(e->guid)) {
                old->state = kStateActive;
            } else {
                s.endpoints.push_back(*e);
            }
        }
        return true;
    });
    return {in.id(), out.id()};
}

// ---------------------------------------------------------------- watcher
namespace {

// Per-process watcher state. listeners maps tokens to callbacks; last and lastGen are the state
// and root generation that the next diff compares against.
struct Watcher {
    std::mutex mutex;  // guards listeners, the state below and the thread start
    std::map<int, Listener> listeners;
    int nextToken = 1;
    int running = 0;  // listener token being called, 0 when none
    // Notified after each listener call, so removeListener can wait until the removed listener is
    // no longer running.
    std::condition_variable idle;
    bool started = false;
    bool stopping = false;
    std::thread thread;
    std::thread::id threadId;
    std::optional<DeviceState> last;
    std::uint64_t lastGen = 0;
    // Raised each time a sleep ends; watcherActivity reports it.
    std::atomic<std::uint64_t> wakeups{0};
    std::atomic<int> sleep{0};  // 0 awake, 1 asleep, 2 asleep for a polling slice
};

Watcher& watcher() {
    static Watcher* w = new Watcher;  // lives until exit: the thread is detached
    return *w;
}

// This process's own way to end the watcher's sleep (a stop, a poke, another
// root), without waking the watchers of other processes.
std::atomic<std::uint32_t> g_watcherRing{0};

// A private wake: only this process's watcher, waiting on the same address, sees it. The increment
// makes the word differ from what the watcher read, so a ring sent just before it sleeps still
// ends the sleep.
void ringWatcher() {
    g_watcherRing.fetch_add(1, std::memory_order_seq_cst);
    futexWake(reinterpret_cast<std::uint32_t*>(&g_watcherRing), false);
}

// Wall-clock milliseconds, the unit of dueEpochMs in pending switches; being wall time, it can
// jump when the clock is set.
std::int64_t epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Appends to out what changed from a to b, endpoint by endpoint in b's order: Added; StateChanged;
// PropertyChanged for each of five fields; and one VolumeChanged for a change in volume or mute.
// Then comes Removed for each guid found only in a, then DefaultChanged for each of the six slots
// that differ. Matching is by guid, so a changed flow on its own is not reported.
void diff(const DeviceState& a, const DeviceState& b, std::vector<DeviceChange>& out) {
    for (const auto& e : b.endpoints) {
        const Endpoint* o = a.find(e.guid);
        if (!o) {
            DeviceChange c;
            c.kind = DeviceChange::Kind::Added;
            c.flow = e.flow;
            c.id = e.id();
            out.push_back(c);
            continue;
        }
        if (o->state != e.state) {
            DeviceChange c;
            c.kind = DeviceChange::Kind::StateChanged;
            c.flow = e.flow;
            c.id = e.id();
            c.state = e.state;
            out.push_back(c);
        }
        auto prop = [&](bool differs, const PROPERTYKEY& k) {
            if (!differs) return;
            DeviceChange c;
            c.kind = DeviceChange::Kind::PropertyChanged;
            c.flow = e.flow;
            c.id = e.id();
            c.key = k;
            out.push_back(c);
        };
        prop(o->friendlyName != e.friendlyName, PKEY_Device_FriendlyName_Key);
        prop(o->description != e.description, PKEY_Device_DeviceDesc_Key);
        prop(o->interfaceName != e.interfaceName, PKEY_DeviceInterface_FriendlyName_Key);
        prop(o->formFactor != e.formFactor, PKEY_AudioEndpoint_FormFactor_Key);
        prop(o->containerId != e.containerId, PKEY_Device_ContainerId_Key);
        if (o->volume != e.volume || o->mute != e.mute) {
            DeviceChange c;
            c.kind = DeviceChange::Kind::VolumeChanged;
            c.flow = e.flow;
            c.id = e.id();
            c.volume = e.volume;
            c.mute = e.mute;
            out.push_back(c);
        }
    }
    for (const auto& e : a.endpoints)
        if (!b.find(e.guid)) {
            DeviceChange c;
            c.kind = DeviceChange::Kind::Removed;
            c.flow = e.flow;
            c.id = e.id();
            out.push_back(c);
        }
    for (int f = 0; f < 2; ++f)
        for (int r = 0; r < 3; ++r)
            if (a.defaults[f][r] != b.defaults[f][r]) {
                DeviceChange c;
                c.kind = DeviceChange::Kind::DefaultChanged;
                c.flow = static_cast<Flow>(f);
                c.role = r;
                // The id stays empty when the new slot is empty or names a missing endpoint.
                if (const Endpoint* e = b.find(b.defaults[f][r])) c.id = e->id();
                out.push_back(c);
            }
}

// Delayed default switches of the policy script are carried out by whichever
// process's watcher sees them due first.
// Carries out delayed default switches that are due; `state` is the parsed
// state as it stands.
void applyDuePending(const DeviceState& state) {
    // A cheap check on the caller's copy comes first, so the file lock is taken only when some
    // switch is due.
    if (state.pending.empty()) return;
    std::int64_t now = epochMs();
    bool due = false;
    for (const auto& p : state.pending) due = due || p.dueEpochMs <= now;
    if (!due) return;
    // Under the lock, the pending list comes fresh from the file, since another process may
    // already have done the switches. now is reused so that both checks agree.
    modify([&](DeviceState& st) {
        bool changed = false;
        std::vector<PendingSwitch> keep;
        for (const auto& p : st.pending) {
            if (p.dueEpochMs > now) {
                keep.push_back(p);
                continue;
            }
            changed = true;
            // A due entry is removed even when it cannot be applied (missing, wrong flow or
            // inactive endpoint), so it is not retried.
            const Endpoint* e = st.find(p.guid);
            if (e && e->flow == p.flow && e->state == kStateActive)
                st.defaults[static_cast<int>(p.flow)][p.role] = p.guid;
        }
        st.pending = keep;
        return changed;
    });
}

// Streams on a device that went away fail from now on; then every listener
// hears of every change, on this thread.
void deliver(Watcher& w, const std::vector<DeviceChange>& changes) {
    // Streams are ended before any listener runs, so a listener hearing of a removal already finds
    // the endpoint's streams failing.
    for (const auto& c : changes)
        if (c.kind == DeviceChange::Kind::Removed ||
            (c.kind == DeviceChange::Kind::StateChanged && c.state != kStateActive)) {
            if (auto p = parseEndpointId(c.id)) detail::invalidateEndpointStreams(p->guid);
        }
    for (const auto& c : changes) {
        // The listener list is copied for each change and the lock is dropped during calls, so a
        // listener may add or remove listeners without deadlock. A listener removed meanwhile is
        // skipped by the recheck.
        std::vector<std::pair<int, Listener>> targets;
        {
            std::lock_guard lock(w.mutex);
            targets.assign(w.listeners.begin(), w.listeners.end());
        }
        for (auto& [token, fn] : targets) {
            {
                std::lock_guard lock(w.mutex);
                if (!w.listeners.count(token)) continue;
                w.running = token;
            }
            fn(c);
            {
                std::lock_guard lock(w.mutex);
                w.running = 0;
            }
            w.idle.notify_all();
        }
    }
}


// Sleeps until the ring moves from ringSeen, the counter's word (when there
// is one) from counterSeen, or the wall clock reaches dueEpochMs (when > 0).
// Without a counter word, or on a kernel without the multi-word wait, it
// sleeps on the ring alone for at most `slice`: the counter is then polled.
void sleepWatcher(std::uint32_t ringSeen, const CounterMap* counter, std::uint32_t counterSeen,
                  std::int64_t dueEpochMs, bool poll) {
    // Once the kernel refuses the two-word wait, noWaitv stays set for the process and only the
    // fallback below is used.
    static std::atomic<bool> noWaitv{false};
    constexpr std::int64_t kSliceMs = 15;
    if (counter && !noWaitv.load(std::memory_order_relaxed)) {
        sv::futex::Waitv v[2];
        v[0] = {ringSeen, reinterpret_cast<std::uintptr_t>(&g_watcherRing), sv::futex::kSize32 | sv::futex::kPrivate, 0};
        v[1] = {counterSeen, reinterpret_cast<std::uintptr_t>(counter->word()), sv::futex::kSize32, 0};
        // The due time is an absolute CLOCK_REALTIME timeout; 1234 ms since the epoch gives {1,
        // 234000000}. With no due time, the wait has no timeout.
        timespec ts{static_cast<time_t>(dueEpochMs / 1000), static_cast<long>(dueEpochMs % 1000) * 1000000L};
        long r = ::syscall(SYS_futex_waitv, v, 2, 0, dueEpochMs > 0 ? &ts : nullptr, CLOCK_REALTIME);
        // Any other result returns: a wake, a word that already differs, a timeout or an
        // interrupt. The loop looks at the state again in each case.
        if (!(r < 0 && (errno == ENOSYS || errno == EINVAL))) return;
        noWaitv.store(true, std::memory_order_relaxed);
    }
    // Fallback timeout: none (-1) unless a counter exists or polling is asked for. In that case it
    // is 15 ms, cut to the time left before the due switch; due in 40 ms gives 15, due in 5 gives
    // 5, and already due gives 0.
    std::int64_t waitMs = -1;
    if (counter || poll) waitMs = kSliceMs;
    if (dueEpochMs > 0) {
        std::int64_t left = std::max<std::int64_t>(0, dueEpochMs - epochMs());
        waitMs = waitMs < 0 ? left : std::min(waitMs, left);
    }
    timespec rel{static_cast<time_t>(waitMs / 1000), static_cast<long>(waitMs % 1000) * 1000000L};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&g_watcherRing), FUTEX_WAIT | FUTEX_PRIVATE_FLAG,
              ringSeen, waitMs < 0 ? nullptr : &rel, nullptr, 0);
}

// Thread body: each pass decides whether anything may have changed, looks at the state if so,
// delivers changes, then sleeps until rung, counted or due.
void watcherLoop() {
    Watcher& w = watcher();
    {
        // removeListener reads it under the lock, from other threads.
        std::lock_guard lock(w.mutex);
        w.threadId = std::this_thread::get_id();
    }
    // Every write of the state raises the shared change counter and wakes
    // the watchers of the root: while it stands still (and no delayed switch
    // waits) the watcher sleeps. Whatever may end the sleep is read before
    // the look, so that a change during the look ends the next sleep at once.
    bool seen = false;  // seenCount and seenGen stand for a look
    std::uint64_t seenCount = 0, seenGen = 0;
    std::int64_t nextDue = 0;  // the earliest delayed switch (epoch ms), 0 when none
    while (true) {
        // The ring is read before the stop flag and the state, so a ringWatcher after this load
        // changes the word and the sleep below returns at once.
        const std::uint32_t ringSeen = g_watcherRing.load(std::memory_order_seq_cst);
        {
            std::lock_guard lock(w.mutex);
            if (w.stopping) return;
        }
        const std::uint64_t gen = sv::host::generation();
        std::shared_ptr<CounterMap> counter = mappedCounter(gen);
        // The count before the state: a write in between shows at the next look.
        const std::uint64_t count = counter ? counter->value->load(std::memory_order_seq_cst) : 0;
        const bool due = nextDue > 0 && epochMs() >= nextDue;
        // Quiet means nothing can have changed since the last look: same root, same count, a
        // counter to rely on, and no switch due. Without a counter, every pass reads the state.
        const bool quiet = seen && counter && count == seenCount && seenGen == gen && !due;
        bool remapped = false;
        // A root without device state (not used yet, or already removed) is
        // left alone.
        const bool stateExists = std::filesystem::exists(sv::host::root() / "audio" / "devices.json");
        if (!quiet && stateExists) {
            std::shared_ptr<const DeviceState> now = detail::sharedState();
            applyDuePending(*now);
            // After switches are applied, the state is fetched again so that nextDue and the diff
            // see the result.
            if (!now->pending.empty()) now = detail::sharedState();
            nextDue = 0;
            for (const auto& p : now->pending)
                if (nextDue == 0 || p.dueEpochMs < nextDue) nextDue = std::max<std::int64_t>(p.dueEpochMs, 1);
            seen = true;
            seenCount = count;
            seenGen = gen;
            // Reading the state maps the counter of a root seen for the first
            // time: look again at once, from its value.
            if (!counter) {
                counter = mappedCounter(gen);
                seen = false;
                remapped = counter != nullptr;
            }
            std::vector<DeviceChange> changes;
            {
                std::lock_guard lock(w.mutex);
                // Changes are reported only within one root and only when the serial moved. A new
                // root, or the first look, only sets the baseline, so switching roots reports
                // nothing.
                if (w.last && w.lastGen == gen && w.last->serial != now->serial) diff(*w.last, *now, changes);
                if (!w.last || w.lastGen != gen || w.last->serial != now->serial) {
                    w.last = *now;
                    w.lastGen = gen;
                }
            }
            deliver(w, changes);
        }
        // Skips the sleep and looks again, starting from the counter just mapped.
        if (remapped) continue;
        // Without a counter to sleep on the state is polled: when its file
        // cannot be mapped, or when listeners wait for a root (another than
        // the one they came with) whose state another process is yet to make.
        bool poll = false;
        if (!counter) {
            std::lock_guard lock(w.mutex);
            // Polls a root whose file exists but whose counter could not be mapped, and polls
            // while listeners wait. Otherwise the watcher sleeps until rung.
            poll = stateExists || !w.listeners.empty();
        }
        // sleep is 2 while polling and 1 while sleeping until woken; watcherActivity reads it.
        w.sleep.store(poll ? 2 : 1, std::memory_order_seq_cst);
        // Waits on the low half of the count read before the look, so any write since then makes
        // the word differ and ends the wait at once.
        sleepWatcher(ringSeen, counter.get(), static_cast<std::uint32_t>(count), nextDue, poll);
        w.sleep.store(0, std::memory_order_seq_cst);
        w.wakeups.fetch_add(1, std::memory_order_seq_cst);
    }
}

// Starts the thread once per process, under the watcher mutex.
void ensureWatcher() {
    Watcher& w = watcher();
    std::lock_guard lock(w.mutex);
    if (w.started) return;
    w.started = true;
    w.thread = std::thread(watcherLoop);
    // A root change rings the watcher so it picks up the new root's counter and state.
    sv::host::onRootChange(ringWatcher);
    // Ends before the process's static objects go away.
    std::atexit([] {
        Watcher& ww = watcher();
        {
            std::lock_guard l(ww.mutex);
            ww.stopping = true;
        }
        ringWatcher();
        // The join is skipped when exit runs on the watcher thread itself, which cannot join
        // itself.
        if (ww.thread.joinable() && ww.thread.get_id() != std::this_thread::get_id()) ww.thread.join();
    });
}

}  // namespace

// Starts the watcher if needed and returns a token. Tokens count up from 1, so 0 can mean no
// listener running. The snapshot is taken before w.mutex is locked and becomes the baseline only
// when this root has none, so an existing baseline keeps unreported changes for the next diff.
int addListener(Listener fn) {
    ensureWatcher();
    Watcher& w = watcher();
    // Take the current state as the baseline so that only later changes report.
    DeviceState now = snapshot();
    std::lock_guard lock(w.mutex);
    if (!w.last || w.lastGen != sv::host::generation()) {
        w.last = now;
        w.lastGen = sv::host::generation();
    }
    int token = w.nextToken++;
    w.listeners[token] = std::move(fn);
    return token;
}

// After erasing, waits until the listener is no longer being called, so its resources can be freed
// once this returns. On the watcher thread, from inside a listener, it returns at once, since
// waiting there would never end.
void removeListener(int token) {
    Watcher& w = watcher();
    std::unique_lock lock(w.mutex);
    w.listeners.erase(token);
    if (std::this_thread::get_id() == w.threadId) return;
    w.idle.wait(lock, [&] { return w.running != token; });
}

void pokeWatcher() { ringWatcher(); }

// Read without the mutex; the three values are loaded separately and may come from different
// moments.
WatcherActivity watcherActivity() {
    const Watcher& w = watcher();
    const int sleep = w.sleep.load(std::memory_order_seq_cst);
    return {w.wakeups.load(std::memory_order_seq_cst), sleep != 0, sleep == 2};
}

// threadId is read without w.mutex. Before the thread starts it holds the default id, which no
// running thread has.
bool onWatcherThread() { return std::this_thread::get_id() == watcher().threadId; }

namespace detail {
// Exposes the file-local helpers under detail.
void ensureDeviceWatcher() { ensureWatcher(); }
std::int64_t epochMsNow() { return epochMs(); }
}  // namespace detail

}  // namespace sv::audio
