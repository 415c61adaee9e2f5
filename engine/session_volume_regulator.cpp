/*
 * Lowers the volumes of other programs' audio sessions on one endpoint by a common factor and puts
 * them back, keeping a settings record so that volumes left lowered can be restored after a crash.
 * apply enumerates the sessions, keys each one while skipping the program's own process, lets its
 * SessionVolumeEntry notice volume changes made by others, and sets factor times the learned base.
 * A session enters the record before it is lowered and leaves it only once it is back at its base.
 * restore sets all known sessions back and clears the entries; restoreLoweredSessionVolumes reads
 * the record at start, sets the listed sessions back and erases it.
 */
#include "engine/session_volume_regulator.h"

#include <QSettings>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "platform/audioclient.h"
#include "platform/mmdevice.h"
#include "platform/process.h"
#include "platform/wstring.h"

namespace Sonvari {

namespace {

// Volumes within 0.005 on the 0..1 scale count as equal in every comparison in this file.
constexpr float kVolumeTolerance = 0.005f;

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// A session's simple volume, through the control we enumerated.
sv::ComPtr<ISimpleAudioVolume> simpleVolume(IAudioSessionControl* session) {
    sv::ComPtr<ISimpleAudioVolume> v;
    // A failed query leaves the pointer null, and callers skip sessions without a volume control.
    if (FAILED(session->QueryInterface(IID_ISimpleAudioVolume, reinterpret_cast<void**>(v.GetAddressOf())))) v.Reset();
    return v;
}

// Stored form: "%016llx:%d;" per session, the base volume in 1/10000.
std::string formatLowered(std::vector<std::pair<std::uint64_t, float>> items) {
    // Sorting makes equal records produce equal text: key 0xab with base 0.5 always becomes
    // "00000000000000ab:5000;", the key zero-padded to 16 hex digits.
    std::sort(items.begin(), items.end());
    std::string text;
    for (const auto& [key, base] : items) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, key, 16);
        text.append(16 - static_cast<std::size_t>(r.ptr - buf), '0');
        text.append(buf, r.ptr);
        text.push_back(':');
        r = std::to_chars(buf, buf + sizeof buf, static_cast<int>(std::lround(clamp01(base) * 10000.0f)));
        text.append(buf, r.ptr);
        text.push_back(';');
    }
    return text;
}

std::vector<std::pair<std::uint64_t, float>> parseLowered(std::string_view text) {
    std::vector<std::pair<std::uint64_t, float>> out;
    while (!text.empty()) {
        std::size_t end = text.find(';');
        std::string_view part = text.substr(0, end);
        // A last part without ';' is still parsed; parts without a colon, with non-hex keys,
        // trailing characters or values outside 0..10000 are skipped while the rest are kept.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t colon = part.find(':');
        if (colon == std::string_view::npos) continue;
        std::uint64_t key = 0;
        int value = -1;
        auto k = std::from_chars(part.data(), part.data() + colon, key, 16);
        auto v = std::from_chars(part.data() + colon + 1, part.data() + part.size(), value);
        if (k.ec != std::errc() || k.ptr != part.data() + colon || v.ec != std::errc() ||
            v.ptr != part.data() + part.size() || value < 0 || value > 10000)
            continue;
        out.emplace_back(key, static_cast<float>(value) / 10000.0f);
    }
    return out;
}

void writeRecord(const std::u16string& endpointId, const std::string& text) {
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    // An empty record removes both settings instead of storing empty text.
    if (text.empty()) {
        settings.remove(QString::fromLatin1(kLoweredSessionVolumesSetting));
        settings.remove(QString::fromLatin1(kLoweredSessionEndpointSetting));
        return;
    }
    settings.setValue(QString::fromLatin1(kLoweredSessionEndpointSetting),
                      QString::fromUtf16(endpointId.data(), static_cast<qsizetype>(endpointId.size())));
    settings.setValue(QString::fromLatin1(kLoweredSessionVolumesSetting),
                      QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
}

}  // namespace

bool SessionVolumeEntry::observe(float level) {
    float v = clamp01(level);
    // A negative lastSetVolume means this regulator has never set the session, so the level read
    // is taken as the base.
    if (lastSetVolume < 0.0f) {
        baseVolume = v;
        return false;
    }
    // Only a level more than the tolerance away from the last set counts as someone else's change.
    // With base 0.8 and factor 0.5 the set was 0.4; a user move to 0.3 gives factor 0.4/0.8 = 0.5
    // and a new base of 0.6.
    if (std::fabs(v - lastSetVolume) <= kVolumeTolerance) return false;
    // Somebody else moved the volume: undo our factor to get their choice.
    float factor = lastFactor;
    // With a base near zero the ratio tells nothing, so the factor of the last set stands; a
    // factor near zero cannot be undone and the level is taken as it is.
    if (baseVolume > 0.0001f) factor = lastSetVolume / baseVolume;
    if (factor > 0.0001f) v = clamp01(v / factor);
    baseVolume = v;
    // Until this regulator sets the session again, the volume the user left
    // is the one to compare with; otherwise a set that keeps failing would
    // see the same change again and again, each time shrinking the base.
    lastSetVolume = clamp01(level);
    lastFactor = factor;
    return true;
}

std::uint64_t sessionIdentifierHash(std::u16string_view id, std::uint64_t seed) {
    std::uint64_t h = seed;
    for (char16_t u : id) {
        h ^= static_cast<std::uint64_t>(u);
        // The FNV-1a 64-bit prime; the caller's seed separates keys made from different kinds of
        // identifier.
        h *= 0x100000001b3ull;
    }
    return h;
}

bool sessionKey(IAudioSessionControl* session, std::uint32_t ownProcessId, std::uint64_t& key) {
    sv::ComPtr<IAudioSessionControl2> c2;
    if (!session || FAILED(session->QueryInterface(IID_IAudioSessionControl2, reinterpret_cast<void**>(c2.GetAddressOf()))))
        return false;
    DWORD pid = 0;
    // If GetProcessId fails, pid stays 0 and the session is not taken for the program's own.
    if (SUCCEEDED(c2->GetProcessId(&pid)) && pid == ownProcessId) return false;
    LPWSTR text = nullptr;
    // Only S_OK counts; other success codes fall through, freeing any returned text before the
    // instance identifier is tried.
    if (c2->GetSessionIdentifier(&text) == S_OK && text) {
        key = sessionIdentifierHash(std::u16string_view(text, sv::u16len(text)), 0x14650fb0739d0382ull);
        CoTaskMemFree(text);
        return true;
    }
    if (text) CoTaskMemFree(text);
    text = nullptr;
    if (c2->GetSessionInstanceIdentifier(&text) == S_OK && text) {
        key = sessionIdentifierHash(std::u16string_view(text, sv::u16len(text)), 0x14650fb0739d0381ull);
        CoTaskMemFree(text);
        return true;
    }
    if (text) CoTaskMemFree(text);
    // Without either identifier the process id, tagged in its high bits, is the key.
    key = static_cast<std::uint64_t>(pid) ^ 0x0300000000000000ull;
    return true;
}

SessionVolumeRegulator::SessionVolumeRegulator(IAudioSessionManager2* sessionManager, std::u16string endpointId)
    : sessionManager_(sessionManager), endpointId_(std::move(endpointId)), ownProcessId_(GetCurrentProcessId()) {}

SessionVolumeRegulator::~SessionVolumeRegulator() {
    // Restore runs before the manager is released because it enumerates sessions through it.
    restore();
    sessionManager_.Reset();
}

bool SessionVolumeRegulator::isLowered(const SessionVolumeEntry& e) {
    // Lowered means this regulator has set the session and left it more than the tolerance below
    // its base.
    return e.lastSetVolume >= 0.0f && e.lastSetVolume < e.baseVolume - kVolumeTolerance;
}

void SessionVolumeRegulator::writeRecordIfChanged(const std::unordered_map<std::uint64_t, float>& record) {
    // The stored text is always the form of recorded_: the same record needs
    // neither the text nor the store (most steps of the attenuation).
    if (record == recorded_) return;
    std::string text = formatLowered({record.begin(), record.end()});
    // Different maps can still format to the same text (bases closer than 1/10000), so the
    // settings are written only when the text itself changes.
    if (text != persistedText_) {
        writeRecord(endpointId_, text);
        persistedText_ = std::move(text);
    }
    recorded_ = record;
}

void SessionVolumeRegulator::apply(float attenuationDb, float scale) {
    if (!sessionManager_) return;
    // Half-way values round away from zero, as std::round does.
    const float rounded = std::round(10.0f * attenuationDb) / 10.0f;
    if (std::fabs(rounded - lastAppliedDb_) < 0.05f && std::fabs(scale - lastScale_) < 0.005f) return;
    lastAppliedDb_ = rounded;
    lastScale_ = scale;

    sv::ComPtr<IAudioSessionEnumerator> sessions;
    if (FAILED(sessionManager_->GetSessionEnumerator(sessions.GetAddressOf())) || !sessions) return;
    int n = 0;
    if (FAILED(sessions->GetCount(&n))) return;
    // Uses the unrounded value: -6 dB at scale 1 gives about 0.501, and each session's desired
    // volume is that times its base, pinned to 0..1.
    const float factor = std::pow(10.0f, attenuationDb / 20.0f) * scale;

    struct Step {
        std::uint64_t key;
        sv::ComPtr<ISimpleAudioVolume> volume;
        float current;
        float desired;
    };
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i) {
        sv::ComPtr<IAudioSessionControl> session;
        if (FAILED(sessions->GetSession(i, session.GetAddressOf())) || !session) continue;
        std::uint64_t key = 0;
        if (!sessionKey(session.Get(), ownProcessId_, key)) continue;
        sv::ComPtr<ISimpleAudioVolume> volume = simpleVolume(session.Get());
        float level = 0.0f;
        if (!volume || FAILED(volume->GetMasterVolume(&level))) continue;
        // The first sighting creates the entry, and observe takes the current level as its base.
        SessionVolumeEntry& e = entries_[key];
        e.observe(level);
        steps.push_back({key, std::move(volume), clamp01(level), clamp01(factor * e.baseVolume)});
    }

    // A session goes on record with its base before it is lowered, and a
    // base that moved is on record before the volume follows it: a crash at
    // any point leaves a record that puts every lowered volume back. The
    // record changes only when a session starts or stops being lowered or
    // its base moves, not with every step of the attenuation.
    std::unordered_map<std::uint64_t, float> record = recorded_;
    // This pass only adds or updates entries and is written out before any volume is set below.
    for (const Step& s : steps) {
        const float base = entries_[s.key].baseVolume;
        if (auto it = record.find(s.key); it != record.end())
            it->second = base;
        else if (s.desired < base - kVolumeTolerance)
            record.emplace(s.key, base);
    }
    writeRecordIfChanged(record);

    for (const Step& s : steps) {
        SessionVolumeEntry& e = entries_[s.key];
        // A failed set stays on record: tried again at the next change.
        if (std::fabs(s.current - s.desired) > kVolumeTolerance && FAILED(s.volume->SetMasterVolume(s.desired, nullptr)))
            continue;
        e.lastFactor = factor;
        e.lastSetVolume = s.desired;
        if (!isLowered(e)) record.erase(s.key);  // back at its base: off the record only now
    }
    writeRecordIfChanged(record);
}

void SessionVolumeRegulator::restore() {
    // Clearing the last applied values makes the next apply run even with the same attenuation and
    // scale.
    lastScale_ = 1.0f;
    lastAppliedDb_ = 0.0f;
    if (!sessionManager_ || entries_.empty()) return;
    sv::ComPtr<IAudioSessionEnumerator> sessions;
    if (FAILED(sessionManager_->GetSessionEnumerator(sessions.GetAddressOf())) || !sessions) return;
    int n = 0;
    if (FAILED(sessions->GetCount(&n))) return;
    // Sessions that could not be set back stay in the crash record.
    std::vector<std::pair<std::uint64_t, float>> stillLowered;
    for (int i = 0; i < n; ++i) {
        sv::ComPtr<IAudioSessionControl> session;
        if (FAILED(sessions->GetSession(i, session.GetAddressOf())) || !session) continue;
        std::uint64_t key = 0;
        if (!sessionKey(session.Get(), ownProcessId_, key)) continue;
        auto it = entries_.find(key);
        if (it == entries_.end()) continue;
        SessionVolumeEntry& e = it->second;
        sv::ComPtr<ISimpleAudioVolume> volume = simpleVolume(session.Get());
        if (!volume) continue;
        float level = 0.0f;
        const bool known = SUCCEEDED(volume->GetMasterVolume(&level));
        if (known) e.observe(level);
        const float target = clamp01(e.baseVolume);
        // Sessions already at their base need no set.
        if (known && std::fabs(clamp01(level) - target) <= kVolumeTolerance) continue;
        if (FAILED(volume->SetMasterVolume(target, nullptr)) && isLowered(e)) stillLowered.emplace_back(key, target);
    }
    // Known sessions that were not enumerated, and those set back, leave the record; only failed
    // sets that are still lowered remain.
    entries_.clear();
    writeRecordIfChanged({stillLowered.begin(), stillLowered.end()});
}

int restoreLoweredSessionVolumes() {
    QString endpoint;
    QByteArray text;
    {
        QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
        text = settings.value(QString::fromLatin1(kLoweredSessionVolumesSetting)).toString().toLatin1();
        endpoint = settings.value(QString::fromLatin1(kLoweredSessionEndpointSetting)).toString();
    }
    const auto stored = parseLowered(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    // Text that yields no valid entry is erased so it is not read again at the next start.
    if (stored.empty()) {
        if (!text.isEmpty()) writeRecord({}, {});
        return 0;
    }
    const std::u16string endpointId(reinterpret_cast<const char16_t*>(endpoint.utf16()),
                                    static_cast<std::size_t>(endpoint.size()));
    sv::ComPtr<IMMDeviceEnumerator> devices;
    sv::ComPtr<IMMDevice> device;
    sv::ComPtr<IAudioSessionManager2> manager;
    sv::ComPtr<IAudioSessionEnumerator> sessions;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(devices.GetAddressOf()))) ||
        FAILED(devices->GetDevice(endpointId.c_str(), device.GetAddressOf())) ||
        FAILED(device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(manager.GetAddressOf()))) ||
        FAILED(manager->GetSessionEnumerator(sessions.GetAddressOf())))
        return 0;  // the device is away; the record waits for the next start
    int n = 0;
    if (FAILED(sessions->GetCount(&n))) return 0;
    const std::uint32_t own = GetCurrentProcessId();
    int restored = 0;
    for (int i = 0; i < n; ++i) {
        sv::ComPtr<IAudioSessionControl> session;
        if (FAILED(sessions->GetSession(i, session.GetAddressOf())) || !session) continue;
        std::uint64_t key = 0;
        if (!sessionKey(session.Get(), own, key)) continue;
        // The stored list is small and searched in order; a session whose key is missing was not
        // lowered.
        auto it = std::find_if(stored.begin(), stored.end(), [key](const auto& p) { return p.first == key; });
        if (it == stored.end()) continue;
        sv::ComPtr<ISimpleAudioVolume> volume = simpleVolume(session.Get());
        float level = 0.0f;
        if (!volume || FAILED(volume->GetMasterVolume(&level))) continue;
        if (std::fabs(clamp01(level) - it->second) <= kVolumeTolerance) continue;
        // The count covers only sessions actually set back, not those already at their stored
        // base.
        if (SUCCEEDED(volume->SetMasterVolume(it->second, nullptr))) ++restored;
    }
    // Sessions that are gone cannot be set back; the record has served.
    writeRecord({}, {});
    return restored;
}

}  // namespace Sonvari
