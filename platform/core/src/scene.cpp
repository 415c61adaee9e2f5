// Scenes of simulated applications, and the host's own WAV playback.
#include "platform/scene.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "audio_internal.h"
#include "audio_stream.h"
#include "platform/hostroot.h"
#include "platform/process.h"
#include "platform/time.h"
#include "platform/wav.h"
#include "platform/wstring.h"

namespace sv::audio {
namespace fs = std::filesystem;
using json::Value;
namespace eng = sv::audio::engine;

namespace {

// Pi to double precision, used to advance and wrap the sine phase in Generator::tone.
constexpr double kPi = 3.14159265358979323846;

// Optional member: a missing key leaves out untouched and succeeds, so callers preset defaults in
// out before calling. A present key that is not a number sets err, prefixed by where, and fails.
bool number(const Value& v, const char* key, double& out, std::string& err, const std::string& where) {
    const Value* f = v.find(key);
    if (!f) return true;
    if (!f->isNumber()) {
        err = where + "\"" + key + "\" must be a number";
        return false;
    }
    out = f->asNumber();
    return true;
}

// The frequency range is checked for every kind, so a noise or silence segment with a frequency
// outside 10–20000 Hz is refused too.
bool parseSegment(const Value& v, SceneSegment& s, std::string& err, const std::string& where) {
    if (!v.isObject()) {
        err = where + "a segment must be an object";
        return false;
    }
    s.kind = v["kind"].stringOr("tone");
    if (s.kind != "tone" && s.kind != "noise" && s.kind != "silence") {
        err = where + "segment kind must be \"tone\", \"noise\" or \"silence\"";
        return false;
    }
    if (!number(v, "seconds", s.seconds, err, where) || !number(v, "level", s.level, err, where) ||
        !number(v, "frequency", s.frequency, err, where))
        return false;
    // The negated comparison also rejects NaN, which compares false both ways.
    if (!(s.seconds > 0)) {
        err = where + "segment seconds must be above 0";
        return false;
    }
    if (s.frequency < 10 || s.frequency > 20000) {
        err = where + "frequency must lie between 10 and 20000 Hz";
        return false;
    }
    return true;
}

// Each recognised type returns from its own branch, and a missing or unknown type reaches the
// final error. A relative WAV path is taken against baseDir. The WAV is read here only to prove it
// loads; Generator reads it again when playing.
bool parseSource(const Value& v, const fs::path& baseDir, SceneSource& src, std::string& err,
                 const std::string& where) {
    if (!v.isObject()) {
        err = where + "\"source\" must be an object";
        return false;
    }
    src.type = v["type"].stringOr("");
    if (src.type == "wav") {
        if (!v["file"].isString()) {
            err = where + "a wav source needs \"file\"";
            return false;
        }
        src.file = fs::path(v["file"].asString());
        if (src.file.is_relative()) src.file = baseDir / src.file;
        // A WAV source loops unless "loop" says otherwise.
        src.loop = v["loop"].asBool(true);
        std::string wavErr;
        if (!sv::wav::read(src.file, &wavErr)) {
            err = where + wavErr;
            return false;
        }
        return true;
    }
    if (src.type == "tone" || src.type == "noise") {
        if (!number(v, "frequency", src.frequency, err, where) || !number(v, "level", src.level, err, where))
            return false;
        if (src.frequency < 10 || src.frequency > 20000) {
            err = where + "frequency must lie between 10 and 20000 Hz";
            return false;
        }
        return true;
    }
    if (src.type == "program") {
        const Value& segs = v["segments"];
        // An empty list is refused here, so Generator::segment can always fall back to
        // segments.back().
        if (!segs.isArray() || segs.items().empty()) {
            err = where + "a program needs a non-empty \"segments\" list";
            return false;
        }
        for (std::size_t i = 0; i < segs.items().size(); ++i) {
            SceneSegment s;
            // Segment numbers are 1-based and nested in the prefix, e.g. "application 2: segment
            // 3: ".
            if (!parseSegment(segs.items()[i], s, err, where + "segment " + std::to_string(i + 1) + ": "))
                return false;
            src.segments.push_back(s);
        }
        return true;
    }
    err = where + "source type must be \"wav\", \"tone\", \"noise\" or \"program\"";
    return false;
}

// Role names in the index order of the defaults' second dimension. parseScene reads them by this
// index, and runApp, resolve and playSoundFile use index 0.
const char* kRoles[3] = {"console", "multimedia", "communications"};

}  // namespace

// Checks the sections in order and stops at the first failure, with the message prefixed by
// fileName. Relative WAV and recording paths are taken against baseDir.
std::optional<Scene> parseScene(std::string_view text, const fs::path& baseDir, const std::string& fileName,
                                std::string* error) {
    // The error text is written only when the caller passed a pointer, and the lambda returns
    // nullopt so each check can be a single `return fail(...)`.
    auto fail = [&](const std::string& what) -> std::optional<Scene> {
        if (error) *error = fileName + ": " + what;
        return std::nullopt;
    };
    auto parsed = json::parse(text);
    if (!parsed.value) return fail(parsed.error);
    const Value& root = *parsed.value;
    if (!root.isObject()) return fail("a scene must be a JSON object");
    Scene sc;
    std::string err;
    // Without "name" the file's stem is used, e.g. "scenes/demo.json" gives "demo".
    sc.name = root["name"].stringOr(fs::path(fileName).stem().string());
    if (!number(root, "duration", sc.duration, err, "") || !number(root, "timeScale", sc.timeScale, err, ""))
        return fail(err);
    // timeScale must lie in (0, 1000]; NaN fails through the negated test.
    if (!(sc.timeScale > 0) || sc.timeScale > 1000) return fail("\"timeScale\" must lie above 0 and up to 1000");
    sc.replaceEndpoints = root["replaceEndpoints"].asBool(false);
    sc.cable = root["cable"].asBool(false);
    const Value& eps = root["endpoints"];
    if (!eps.isNull() && !eps.isArray()) return fail("\"endpoints\" must be a list");
    for (std::size_t i = 0; i < eps.items().size(); ++i) {
        const Value& ev = eps.items()[i];
        std::string where = "endpoint " + std::to_string(i + 1) + ": ";
        Endpoint e;
        if (!detail::endpointFromJson(ev, e, err)) return fail(where + err);
        std::string name = ev["name"].stringOr("");
        // This name is the key that defaults, applications and recordings use to refer to the
        // endpoint. It also becomes the friendly name when the endpoint gives none.
        if (name.empty()) return fail(where + "needs a \"name\" that applications and recordings refer to");
        if (e.friendlyName.empty()) e.friendlyName = sv::fromUtf8(name);
        sc.endpoints.emplace_back(name, e);
    }
    const Value& defs = root["defaults"];
    if (!defs.isNull() && !defs.isObject()) return fail("\"defaults\" must be an object");
    // Index 0 is render and 1 is capture, the same order runScene casts to Flow. A string sets all
    // three roles. An object sets each role, and roles it leaves out become empty, which runScene
    // skips.
    for (int f = 0; f < 2; ++f) {
        const Value& d = defs[f == 0 ? "render" : "capture"];
        if (d.isString()) {
            for (int r = 0; r < 3; ++r) sc.defaults[f][r] = d.asString();
        } else if (d.isObject()) {
            for (int r = 0; r < 3; ++r) sc.defaults[f][r] = d[kRoles[r]].stringOr("");
        } else if (!d.isNull()) {
            return fail("defaults must name an endpoint or give one per role");
        }
    }
    const Value& apps = root["applications"];
    if (!apps.isNull() && !apps.isArray()) return fail("\"applications\" must be a list");
    for (std::size_t i = 0; i < apps.items().size(); ++i) {
        const Value& av = apps.items()[i];
        std::string where = "application " + std::to_string(i + 1) + ": ";
        if (!av.isObject()) return fail(where + "must be an object");
        SceneApp a;
        a.name = av["name"].stringOr("app" + std::to_string(i + 1));
        a.image = sv::fromUtf8(av["image"].stringOr(a.name + ".exe"));
        // Numbers are read as doubles and range-checked before narrowing. The default pid counts
        // up from 20000 by index, so the first application gets 20000 and the second 20001.
        double pid = 20000.0 + static_cast<double>(i), vol = 1.0;
        if (!number(av, "pid", pid, err, where) || !number(av, "start", a.start, err, where) ||
            !number(av, "stop", a.stop, err, where) || !number(av, "volume", vol, err, where))
            return fail(err);
        // A fractional pid is truncated by the cast below, e.g. 20000.7 becomes 20000.
        if (pid < 1 || pid > 4294967295.0) return fail(where + "pid out of range");
        a.pid = static_cast<std::uint32_t>(pid);
        if (vol < 0 || vol > 1) return fail(where + "volume must lie between 0 and 1");
        a.volume = static_cast<float>(vol);
        if (a.start < 0) return fail(where + "start must not be negative");
        // A negative stop means the application plays to the scene's end. Otherwise stop must be
        // strictly after start.
        if (a.stop >= 0 && a.stop <= a.start) return fail(where + "stop must come after start");
        a.endpoint = av["endpoint"].stringOr("");
        // Presence is checked first so a missing source gets this message rather than
        // parseSource's "must be an object".
        if (!av.find("source")) return fail(where + "needs a \"source\"");
        if (!parseSource(av["source"], baseDir, a.source, err, where)) return fail(err);
        sc.apps.push_back(std::move(a));
    }
    const Value& recs = root["record"];
    if (!recs.isNull() && !recs.isArray()) return fail("\"record\" must be a list");
    for (std::size_t i = 0; i < recs.items().size(); ++i) {
        const Value& rv = recs.items()[i];
        std::string where = "recording " + std::to_string(i + 1) + ": ";
        if (!rv["endpoint"].isString() || !rv["file"].isString())
            return fail(where + "needs \"endpoint\" and \"file\"");
        SceneRecording r;
        r.endpoint = rv["endpoint"].asString();
        r.file = fs::path(rv["file"].asString());
        if (r.file.is_relative()) r.file = baseDir / r.file;
        sc.recordings.push_back(r);
    }
    // A negative duration becomes the latest application end, taking its stop or, without one, its
    // start. For example, applications stopping at 5 and 8 give 8.
    if (sc.duration < 0) {
        double end = 0;
        for (const auto& a : sc.apps) end = std::max(end, a.stop >= 0 ? a.stop : a.start);
        sc.duration = end;
    }
    // A scene with no applications may keep a zero duration.
    if (sc.duration <= 0 && !sc.apps.empty()) return fail("applications without a stop time need a scene \"duration\"");
    return sc;
}

std::optional<Scene> loadScene(const fs::path& file, std::string* error) {
    auto text = sv::host::readFile(file);
    if (!text) {
        if (error) *error = file.string() + ": cannot be read";
        return std::nullopt;
    }
    // The file's folder becomes the base for relative paths, and its full path prefixes any error.
    return parseScene(*text, file.parent_path(), file.string(), error);
}

// ---------------------------------------------------------------- generators
namespace {

// Fills interleaved frames of a source, keeping its own position.
class Generator {
public:
    // rate and channels are the stream's. If the WAV fails to load, wav_ stays empty and fill
    // outputs silence for it without ever reporting an end.
    Generator(const SceneSource& s, std::uint32_t rate, std::uint16_t channels) : src_(s), rate_(rate), ch_(channels) {
        if (s.type == "wav") {
            std::string err;
            if (auto w = sv::wav::read(s.file, &err)) wav_ = std::move(*w);
        }
    }
    // false when a non-looping WAV has ended
    bool fill(float* out, std::size_t frames) {
        // Each frame is zeroed first, so every path that skips its sample leaves silence.
        for (std::size_t i = 0; i < frames; ++i) {
            for (std::uint16_t c = 0; c < ch_; ++c) out[i * ch_ + c] = 0;
            if (src_.type == "wav") {
                std::size_t n = wav_.frames();
                if (n == 0) continue;
                // Past the last frame, a non-looping WAV pads the rest with silence and sets
                // ended_, while a looping one wraps. For example, a 3-frame looping WAV filled
                // with 5 frames gives frames 0, 1, 2, 0, 1.
                if (pos_ >= n) {
                    if (!src_.loop) {
                        ended_ = true;
                        continue;
                    }
                    pos_ = 0;
                }
                for (std::uint16_t c = 0; c < ch_; ++c)
                    out[i * ch_ + c] = wav_.samples[pos_ * wav_.channels + std::min<std::uint16_t>(c, wav_.channels - 1)];
                ++pos_;
                continue;
            }
            float v = 0;
            if (src_.type == "tone") {
                v = tone(src_.frequency, src_.level);
            } else if (src_.type == "noise") {
                v = noise(src_.level);
            } else {
                const SceneSegment& seg = segment();
                if (seg.kind == "tone") v = tone(seg.frequency, seg.level);
                else if (seg.kind == "noise") v = noise(seg.level);
            }
            for (std::uint16_t c = 0; c < ch_; ++c) out[i * ch_ + c] = v;
            // pos_ also counts tone and noise frames, because segment() derives the program time
            // from it.
            ++pos_;
        }
        // Frames after the end have already been filled with silence when this returns false.
        return !ended_;
    }
    bool ended() const { return ended_; }

private:
    // A sine of amplitude A on every channel of a stereo stream measures about
    // -0.691 + 20 log10(A) LUFS near 1 kHz.
    float tone(double freq, double level) {
        // Levels at or below -150 give silence and leave the phase unchanged.
        if (level <= -150) return 0;
        // Amplitude from the level with the loudness offset, clamped to 1. For example, level
        // -20.691 gives (-20.691 + 0.691) / 20 = -1, so A = 0.1.
        double a = std::min(1.0, std::pow(10.0, (level + 0.691) / 20.0));
        // The step per frame is 2π·freq/rate, e.g. 1000 Hz at 48000 Hz adds about 0.131 rad.
        // phase_ is shared by all tone segments, so consecutive tones continue the same phase.
        phase_ += 2 * kPi * freq / rate_;
        if (phase_ > 2 * kPi) phase_ -= 2 * kPi;
        return static_cast<float>(a * std::sin(phase_));
    }
    // Uniform white noise with the given RMS level in dBFS.
    float noise(double level) {
        if (level <= -150) return 0;
        // A linear congruential step on wrapping 32-bit arithmetic. The top 24 bits divided by
        // 2^24 give [0, 1), which is then mapped to [-1, 1).
        seed_ = seed_ * 1664525u + 1013904223u;
        double u = static_cast<double>(seed_ >> 8) / 16777216.0 * 2.0 - 1.0;
        // Uniform noise on [-1, 1) has an RMS of 1/√3, so scaling by √3 makes the RMS
        // 10^(level/20). For example, -20 dBFS gives peaks near 0.173.
        return static_cast<float>(std::min(1.0, std::sqrt(3.0) * std::pow(10.0, level / 20.0)) * u);
    }
    // Finds the segment at the current frame by taking the program time modulo the total length.
    // For example, segments of 1 s and 2 s at 48000 Hz with pos_ 120000: 2.5 s, then 1.5 s after
    // the first segment, so the second is chosen. back() covers a t that rounding leaves at the
    // total.
    const SceneSegment& segment() {
        double total = 0;
        for (const auto& s : src_.segments) total += s.seconds;
        double t = std::fmod(static_cast<double>(pos_) / rate_, total);
        for (const auto& s : src_.segments) {
            if (t < s.seconds) return s;
            t -= s.seconds;
        }
        return src_.segments.back();
    }
    // The generator holds its own copy of the source.
    SceneSource src_;
    std::uint32_t rate_;
    std::uint16_t ch_;
    sv::wav::Audio wav_;
    std::size_t pos_ = 0;
    double phase_ = 0;
    // Every Generator starts from the same seed, so each noise source repeats the same sequence on
    // every run.
    std::uint32_t seed_ = 0x2545F491u;
    bool ended_ = false;
};

void sleepHostMs(double ms) { sv::host::sleepUntilNs(sv::host::nowNs() + static_cast<std::int64_t>(ms * 1e6)); }

// Scene time is the device time of an endpoint: frames its clock produced
// since the scene began. Applications follow it, so what is recorded happens
// at the scene times the file gives, however loaded the machine is.
struct Timeline {
    // bus is the endpoint's shared bus. base is its outFrames count at scene start, set in
    // runScene just before the application threads start.
    std::shared_ptr<eng::BusHandle> bus;
    std::uint64_t base = 0;
    double seconds() const {
        const eng::BusHeader* h = bus->bus->hdr();
        // Unsigned frames since base divided by the device rate, e.g. 96000 frames at 48000 Hz is
        // 2.0 s.
        return static_cast<double>(h->outFrames.load(std::memory_order_acquire) - base) / h->rate;
    }
};

// guid is the endpoint resolved before the thread starts. error is written by the thread and read
// only after it is joined.
struct AppRun {
    const SceneApp* app = nullptr;
    std::string guid;
    Timeline time;
    std::thread thread;
    std::string error;
};

// Whether the application plays to whatever the default device is ("endpoint":
// "default"), as applications that use the default device do on Windows 10
// and later: when the default changes, their stream moves with it.
bool followsDefault(const SceneApp& a) { return a.endpoint == "default"; }

// Waits in 1 ms polls until scene time reaches the start, then registers the simulated process and
// opens a stream. It keeps the buffer filled until the end time, the stop flag or the end of a
// non-looping WAV. An application following the default reopens its stream when the render default
// moves.
void runApp(AppRun& run, double sceneEnd, const std::atomic<bool>& stop,
            const std::function<void(const std::string&)>& log) {
    const SceneApp& a = *run.app;
    // The end is the earlier of the application's stop and the scene's end, e.g. stop 12 in a 10 s
    // scene plays until 10.
    const double end = a.stop >= 0 ? std::min(a.stop, sceneEnd) : sceneEnd;
    while (!stop.load() && run.time.seconds() < a.start) sleepHostMs(1);
    // Stopped while waiting: nothing has been opened or registered yet.
    if (stop.load()) return;
    DeviceState ds = snapshot();
    const Endpoint* ep = ds.find(run.guid);
    if (!ep) {
        run.error = "application '" + a.name + "': its endpoint is gone";
        return;
    }
    eng::AppIdentity id;
    id.pid = a.pid;
    // For example, name "player" with image "player.exe" gives C:\Program Files\player\player.exe.
    id.imagePath = u"C:\\Program Files\\" + sv::fromUtf8(a.name) + u"\\" + a.image;
    // The application is a process of the simulated PC while it plays.
    sv::process::registerSimulated(a.pid, id.imagePath);
    // The destructor unregisters the pid on every return path below, including the failure
    // returns.
    struct Unregister {
        std::uint32_t pid;
        ~Unregister() { sv::process::unregisterSimulated(pid); }
    } unregister{a.pid};
    // Asks for 32-bit float in the endpoint's rate and channels. A WAV source instead asks for the
    // WAV's own rate and up to 8 channels, relying on AUTOCONVERTPCM to convert. The WAV file is
    // read again on each call.
    auto formatOf = [&](const Endpoint& e) {
        eng::ClientFormat fmt;
        fmt.rate = e.format.rate;
        fmt.channels = e.format.channels;
        fmt.bits = 32;
        fmt.isFloat = true;
        if (a.source.type == "wav") {
            if (auto w = sv::wav::read(a.source.file)) {
                fmt.rate = w->rate;
                fmt.channels = static_cast<std::uint16_t>(std::min<std::uint16_t>(w->channels, 8));
            }
        }
        return fmt;
    };
    eng::ClientFormat fmt = formatOf(*ep);
    std::optional<Generator> gen;
    gen.emplace(a.source, fmt.rate, fmt.channels);
    std::optional<eng::Stream> stream;
    UINT32 bufferFrames = 0;
    std::vector<float> block;
    // Opens the application's stream on an endpoint; false with run.error set.
    auto open = [&](const Endpoint& e) {
        const eng::ClientFormat want = formatOf(e);
        // The programme goes on where it was, unless the new device needs another format.
        if (want.rate != fmt.rate || want.channels != fmt.channels) gen.emplace(a.source, want.rate, want.channels);
        fmt = want;
        stream.emplace();
        // The identity is set only around initialize, so the stream is attributed to this
        // application's pid and image path.
        eng::setThreadIdentity(&id);
        HRESULT hr = stream->initialize(e, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                        2000000, fmt, nullptr);
        eng::setThreadIdentity(nullptr);
        if (FAILED(hr)) {
            char buf[16];
            // The HRESULT is shown as 8 uppercase hex digits.
            std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
            run.error = "application '" + a.name + "': stream set-up failed with 0x" + buf;
            return false;
        }
        // Each new stream brings its own session, so the volume is set again after every open.
        if (auto* bus = stream->bus()) eng::sessionSetVolume(*bus, stream->session(), a.volume, false, nullptr);
        stream->bufferSize(&bufferFrames);
        block.assign(static_cast<std::size_t>(bufferFrames) * fmt.channels, 0.0f);
        return true;
    };
    // Writes only the free space: the buffer size minus the queued frames, clamped at zero. For
    // example, a 9600-frame buffer with 7000 queued takes 2600. Any failing call returns false,
    // which ends the play loop.
    auto fill = [&]() {
        UINT32 pad = 0;
        if (FAILED(stream->padding(&pad))) return false;
        UINT32 n = bufferFrames - std::min(pad, bufferFrames);
        if (n == 0) return true;
        BYTE* data = nullptr;
        if (FAILED(stream->getBuffer(n, &data))) return false;
        gen->fill(reinterpret_cast<float*>(data), n);
        return SUCCEEDED(stream->releaseBuffer(n, 0));
    };
    if (!open(*ep)) return;
    // Primes the buffer before start, so playback does not begin on an empty buffer.
    fill();
    stream->start();
    if (log) log("scene: '" + a.name + "' playing");
    std::string playingOn = run.guid;
    // The default is checked every 0.1 s of scene time, not on each 1 ms pass.
    double nextLook = run.time.seconds() + 0.1;
    while (!stop.load() && run.time.seconds() < end && !gen->ended()) {
        if (followsDefault(a) && run.time.seconds() >= nextLook) {
            nextLook = run.time.seconds() + 0.1;
            const DeviceState now = snapshot();
            // Only the render console default is followed. The stream moves only to a different,
            // active render endpoint.
            const std::string& wanted = now.defaults[static_cast<int>(Flow::Render)][0];
            const Endpoint* next = now.find(wanted);
            if (wanted != playingOn && next && next->flow == Flow::Render && next->state == kStateActive) {
                // The old stream is stopped before open's emplace replaces it.
                stream->stop();
                if (!open(*next)) return;
                fill();
                stream->start();
                playingOn = wanted;
                if (log) log("scene: '" + a.name + "' follows the default device to " + sv::toUtf8(next->friendlyName));
            }
        }
        if (!fill()) break;
        sleepHostMs(1);
    }
    stream->stop();
    if (log) log("scene: '" + a.name + "' stopped");
}

// next is the next device frame to copy, and audio accumulates the interleaved samples for the WAV
// file.
struct RecRun {
    const SceneRecording* rec = nullptr;
    std::shared_ptr<eng::BusHandle> bus;
    std::uint64_t next = 0;
    sv::wav::Audio audio;
};

// Copies every frame the bus clock produced since r.next from the output ring into r.audio.
void drain(RecRun& r) {
    eng::BusHeader* h = r.bus->bus->hdr();
    std::uint64_t w = h->outFrames.load(std::memory_order_acquire);
    // Fell behind: the oldest part is lost. A quarter of the ring stays clear
    // of the clock, which overwrites the oldest frames while this copies.
    const std::uint64_t keep = h->ringFrames - h->ringFrames / 4;
    // For example, a 4800-frame ring keeps 3600. With 5000 frames waiting, next jumps ahead so
    // only the newest 3600 are copied.
    if (w - r.next > keep) r.next = w - keep;
    const std::uint32_t ch = h->channels;
    for (; r.next < w; ++r.next) {
        // A frame's slot is its number modulo the ring size, times the channel count.
        float* f = r.bus->bus->map->outRing + (r.next % h->ringFrames) * ch;
        for (std::uint32_t c = 0; c < ch; ++c)
            r.audio.samples.push_back(std::atomic_ref<float>(f[c]).load(std::memory_order_relaxed));
    }
}

// An empty ref gives the flow's console default. Otherwise it tries the scene's endpoint names,
// then an endpoint id, then a friendly name of the same flow, and gives "" if none matches. An id
// match is not checked for flow here, so callers check it.
std::string resolve(const Scene& sc, const std::map<std::string, std::string>& names, const std::string& ref,
                    Flow flow, const DeviceState& ds) {
    if (ref.empty()) {
        return ds.defaults[static_cast<int>(flow)][0];
    }
    if (auto it = names.find(ref); it != names.end()) return it->second;
    if (const Endpoint* e = ds.findById(sv::fromUtf8(ref))) return e->guid;
    for (const auto& e : ds.endpoints)
        if (e.friendlyName == sv::fromUtf8(ref) && e.flow == flow) return e.guid;
    (void)sc;
    return "";
}

}  // namespace

// Installs the scene's endpoints and defaults, then resolves each application's and recording's
// endpoint and bus, failing before any thread starts. It then scales host time, runs one thread
// per application while draining recordings every 5 ms until done, and finally writes each
// recording as a WAV.
SceneResult runScene(const Scene& sc, const SceneOptions& opt) {
    SceneResult res;
    auto log = opt.log;
    // Endpoints and defaults.
    std::map<std::string, std::string> names;
    modify([&](DeviceState& s) {
        // With replaceEndpoints, existing endpoints are removed before the scene's are added.
        if (sc.replaceEndpoints) s.endpoints.clear();
        for (const auto& [name, e0] : sc.endpoints) {
            Endpoint e = e0;
            if (e.guid.empty()) {
                // The same scene gives the same ids on every run.
                std::uint64_t h = sv::fnv1a64(sv::fromUtf8(sc.name + "/" + name));
                char buf[40];
                std::snprintf(buf, sizeof buf, "{%08x-%04x-4%03x-8%03x-%012llx}", static_cast<unsigned>(h >> 32),
                              static_cast<unsigned>((h >> 16) & 0xFFFF), static_cast<unsigned>(h & 0xFFF),
                              static_cast<unsigned>((h >> 20) & 0xFFF),
                              static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFULL));
                e.guid = buf;
            }
            names[name] = e.guid;
            // An endpoint with the same guid is overwritten in place, so running a scene again
            // keeps one copy.
            if (Endpoint* old = s.find(e.guid)) *old = e;
            else s.endpoints.push_back(e);
        }
        return true;
    });
    if (sc.cable) addCablePair();
    DeviceState ds = snapshot();
    bool defaultsOk = true;
    // Each non-empty scene default is resolved against the state being modified, which already
    // holds the scene's endpoints. A failure records its message, so the last one is kept, and the
    // loop goes on.
    modify([&](DeviceState& s) {
        for (int f = 0; f < 2; ++f)
            for (int r = 0; r < 3; ++r) {
                if (sc.defaults[f][r].empty()) continue;
                std::string g = resolve(sc, names, sc.defaults[f][r], static_cast<Flow>(f), s);
                const Endpoint* e = s.find(g);
                if (!e || static_cast<int>(e->flow) != f) {
                    res.error = "default '" + sc.defaults[f][r] + "' names no " + (f ? "capture" : "render") +
                                " endpoint";
                    defaultsOk = false;
                    continue;
                }
                s.defaults[f][r] = g;
            }
        // Flows without a valid default take their first active endpoint.
        for (int f = 0; f < 2; ++f)
            for (int r = 0; r < 3; ++r)
                if (!s.find(s.defaults[f][r]))
                    for (const auto& e : s.endpoints)
                        if (static_cast<int>(e.flow) == f && e.state == kStateActive) {
                            // A role whose default names no existing endpoint takes the first
                            // active endpoint of its flow in list order. If the flow has no active
                            // endpoint, the role is left as it was.
                            s.defaults[f][r] = e.guid;
                            break;
                        }
        return true;
    });
    // A bad default returns with its error set before any bus is opened.
    if (!defaultsOk) return res;
    ds = snapshot();
    std::vector<AppRun> apps(sc.apps.size());
    for (std::size_t i = 0; i < sc.apps.size(); ++i) {
        apps[i].app = &sc.apps[i];
        // An application following the default starts on the current render console default,
        // through the empty ref.
        apps[i].guid =
            resolve(sc, names, followsDefault(sc.apps[i]) ? std::string() : sc.apps[i].endpoint, Flow::Render, ds);
        const Endpoint* e = ds.find(apps[i].guid);
        if (!e || e->flow != Flow::Render) {
            res.error = "application '" + sc.apps[i].name + "': endpoint '" + sc.apps[i].endpoint +
                        "' is no render endpoint";
            return res;
        }
        // A null bus is reported as an inactive endpoint.
        apps[i].time.bus = eng::openBus(apps[i].guid);
        if (!apps[i].time.bus) {
            res.error = "application '" + sc.apps[i].name + "': endpoint '" + sc.apps[i].endpoint + "' is not active";
            return res;
        }
    }
    std::vector<RecRun> recs(sc.recordings.size());
    for (std::size_t i = 0; i < sc.recordings.size(); ++i) {
        recs[i].rec = &sc.recordings[i];
        std::string g = resolve(sc, names, sc.recordings[i].endpoint, Flow::Render, ds);
        const Endpoint* e = ds.find(g);
        if (!e || e->flow != Flow::Render) {
            res.error = "recording: endpoint '" + sc.recordings[i].endpoint + "' is no render endpoint";
            return res;
        }
        recs[i].bus = eng::openBus(g);
        if (!recs[i].bus) {
            res.error = "recording: endpoint '" + sc.recordings[i].endpoint + "' is not active";
            return res;
        }
        recs[i].audio.rate = e->format.rate;
        recs[i].audio.channels = e->format.channels;
        recs[i].next = recs[i].bus->bus->hdr()->outFrames.load();
    }
    // Time.
    double oldScale = sv::host::timeScale();
    // A positive opt.speed overrides the scene's timeScale. The previous scale is restored after
    // the run.
    double scale = opt.speed > 0 ? opt.speed : sc.timeScale;
    sv::host::setTimeScale(scale);
    std::int64_t t0 = sv::host::nowNs();
    // Bases and recording positions are captured together just before the threads start, so scene
    // time 0 is the same device frame for everyone.
    for (auto& a : apps) a.time.base = a.time.bus->bus->hdr()->outFrames.load();
    for (auto& r : recs) r.next = r.bus->bus->hdr()->outFrames.load();
    std::atomic<bool> stop{false};
    if (log) log("scene: '" + sc.name + "' runs " + json::numberText(sc.duration) + " s at speed " + json::numberText(scale));
    const double end = sc.duration;
    // Each thread holds a reference to its own AppRun. The vector is not resized afterwards, so
    // those references stay valid until the join.
    for (auto& a : apps) a.thread = std::thread([&a, end, &stop, log] { runApp(a, end, stop, log); });
    // The scene ends when every endpoint it uses has played its length (on a
    // machine too slow for the speed asked, later than the host clock says).
    auto done = [&] {
        for (auto& a : apps)
            if (a.time.seconds() < end) return false;
        for (auto& r : recs)
            if (r.audio.samples.size() < static_cast<std::size_t>(end * r.audio.rate) * r.audio.channels) return false;
        return sv::host::nowNs() - t0 >= static_cast<std::int64_t>(end * 1e9);
    };
    // A cancel flag ends the loop early, leaving shorter recordings.
    while (!done() && !(opt.cancel && opt.cancel->load())) {
        for (auto& r : recs) drain(r);
        sleepHostMs(5);
    }
    // The threads are joined before the last drain, so they have stopped writing to the streams.
    stop = true;
    for (auto& a : apps) a.thread.join();
    for (auto& r : recs) {
        drain(r);
        // Longer recordings are trimmed to exactly the duration, e.g. 2.5 s at 44100 Hz stereo
        // keeps 220500 samples. Shorter ones stay as they are.
        std::size_t want = static_cast<std::size_t>(sc.duration * r.audio.rate) * r.audio.channels;
        if (r.audio.samples.size() > want) r.audio.samples.resize(want);
    }
    // Elapsed time is measured on the scaled host clock, before the old scale is restored.
    res.seconds = static_cast<double>(sv::host::nowNs() - t0) / 1e9;
    sv::host::setTimeScale(oldScale);
    // The first application error is reported.
    for (auto& a : apps)
        if (!a.error.empty() && res.error.empty()) res.error = a.error;
    for (auto& r : recs) {
        std::string err;
        // Recordings are written as 32-bit float. A write failure returns at once, so later
        // recordings are not written.
        if (!sv::wav::write(r.rec->file, r.audio, sv::wav::Encoding::Float32, &err)) {
            res.error = err;
            return res;
        }
        res.recordings.push_back(r.rec->file);
        if (log) log("scene: recorded " + r.rec->file.string());
    }
    res.ok = res.error.empty();
    return res;
}

// Returns the frame count and effect-call count of a render endpoint's bus. An unknown endpoint, a
// capture endpoint, a missing or short file, or a wrong magic value all give the
// default-initialised result.
EndpointPlayed endpointPlayed(std::u16string_view endpointId) {
    EndpointPlayed played;
    const DeviceState ds = snapshot();
    const Endpoint* e = ds.findById(endpointId);
    if (!e || e->flow != Flow::Render) return played;
    // Read through a mapping of the header alone, so that looking neither
    // makes a bus file nor starts a clock.
    const fs::path file = sv::host::pathIn(eng::busFileStem(*e) + ".shm");
    // The descriptor is closed right after mmap, since the mapping stays valid without it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return played;
    struct stat st {};
    void* base = MAP_FAILED;
    // Only the header is mapped, and only when the file is at least that large.
    if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= sizeof(eng::BusHeader))
        base = ::mmap(nullptr, sizeof(eng::BusHeader), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) return played;
    const auto* h = static_cast<const eng::BusHeader*>(base);
    // The magic check turns a file that is not yet a valid bus into the empty result.
    if (h->magic.load(std::memory_order_acquire) == eng::kMagic) {
        played.frames = h->outFrames.load(std::memory_order_acquire);
        played.effectPeriods = h->effectCalls.load(std::memory_order_acquire);
    }
    ::munmap(base, sizeof(eng::BusHeader));
    return played;
}

// ---------------------------------------------------------------- sound player
namespace {
// One process-wide player. The mutex guards thread and both flag pointers. The flags are
// shared_ptrs, so the playing thread keeps its own pair after a later call installs new ones.
struct SoundPlayer {
    std::mutex mutex;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> playing;
};
SoundPlayer& player() {
    // Created once on first use and never destroyed at program exit.
    static SoundPlayer* p = new SoundPlayer;
    return *p;
}
}  // namespace

// Raises the flag and takes the thread under the lock, then joins outside it so the mutex is not
// held while waiting.
void stopSound() {
    SoundPlayer& p = player();
    std::thread t;
    {
        std::lock_guard lock(p.mutex);
        if (p.stop) *p.stop = true;
        t = std::move(p.thread);
    }
    if (t.joinable()) t.join();
}

// false before any sound has started and after the playing thread clears its flag.
bool soundPlaying() {
    SoundPlayer& p = player();
    std::lock_guard lock(p.mutex);
    return p.playing && p.playing->load();
}

// The file is read before the current sound is stopped, so an unreadable file leaves the current
// sound playing.
bool playSoundFile(const fs::path& file, std::string* error) {
    auto wav = sv::wav::read(file, error);
    if (!wav) return false;
    stopSound();
    DeviceState ds = snapshot();
    // Plays on the render console default, which must be active.
    const Endpoint* ep = ds.find(ds.defaults[0][0]);
    if (!ep || ep->state != kStateActive) {
        if (error) *error = file.string() + ": no default playback device";
        return false;
    }
    auto stream = std::make_shared<eng::Stream>();
    eng::ClientFormat fmt;
    fmt.rate = wav->rate;
    fmt.channels = static_cast<std::uint16_t>(std::min<std::uint16_t>(wav->channels, 8));
    HRESULT hr = stream->initialize(*ep, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                    2000000, fmt, nullptr, true);
    if (FAILED(hr)) {
        if (error) *error = file.string() + ": the playback device refused the stream";
        return false;
    }
    SoundPlayer& p = player();
    std::lock_guard lock(p.mutex);
    p.stop = std::make_shared<std::atomic<bool>>(false);
    p.playing = std::make_shared<std::atomic<bool>>(true);
    // The thread owns the stream through the shared_ptr and the decoded audio moved into the
    // lambda.
    p.thread = std::thread([stream, audio = std::move(*wav), stop = p.stop, playing = p.playing, fmt] {
        UINT32 frames = 0;
        stream->bufferSize(&frames);
        std::size_t pos = 0, total = audio.frames();
        stream->start();
        while (!stop->load()) {
            UINT32 pad = 0;
            if (FAILED(stream->padding(&pad))) break;
            // Ends only after every frame is written and the device has played what was queued, so
            // the tail is not cut.
            if (pos >= total && pad == 0) break;
            // Free space capped at the remaining frames, e.g. 2000 free with 500 left writes 500.
            // Once everything is written, n is 0 while the queue plays out.
            UINT32 n = std::min<UINT32>(frames - std::min(pad, frames), static_cast<UINT32>(total - pos));
            if (n > 0) {
                BYTE* data = nullptr;
                if (FAILED(stream->getBuffer(n, &data))) break;
                auto* f = reinterpret_cast<float*>(data);
                for (UINT32 i = 0; i < n; ++i)
                    for (std::uint16_t c = 0; c < fmt.channels; ++c)
                        f[i * fmt.channels + c] = audio.samples[(pos + i) * audio.channels + c];
                pos += n;
                stream->releaseBuffer(n, 0);
            }
            sleepHostMs(5);
        }
        stream->stop();
        // The flag is cleared after stop, so soundPlaying turns false only once the stream has
        // stopped.
        playing->store(false);
    });
    return true;
}

}  // namespace sv::audio
