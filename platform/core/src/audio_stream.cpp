/*
 * Implements one client audio stream on top of a shared bus whose header is read and written by
 * other parties through atomics, while mutex_ guards the stream's own fields. initialize must
 * succeed before anything else works: it checks flags and format, opens the bus, takes a session
 * reference and, for render, claims one StreamSlot. Render data goes through getBuffer then
 * releaseBuffer into the slot's ring, and padding reports writePos minus readPos. Capture follows
 * tick metadata (readMeta, captureAvailable) and copies samples from the tap ring in
 * getCaptureBuffer, then releaseCaptureBuffer. Each buffer get must be released before the next
 * one.
 */
#include "audio_stream.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/faults.h"
#include "platform/hostroot.h"

namespace sv::audio::engine {

namespace {

// Reads the record of one tick from slot tick % kMetaSlots. The slot is accepted only while seq
// equals 2 * tick + 2 (tick 5 needs 12), so a slot now holding another tick is rejected. The
// fields are copied and seq is read again; a change means a writer touched them, and after 8
// failed tries the call gives up with false.
bool readMeta(const BusHeader* h, std::uint64_t tick, std::uint64_t& start, std::uint32_t& frames,
              std::uint32_t& flags, std::int64_t& qpc) {
    const TickMeta& m = h->meta[tick % kMetaSlots];
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::uint64_t s1 = m.seq.load(std::memory_order_acquire);
        if (s1 != 2 * tick + 2) return false;
        start = m.startFrame;
        frames = m.frames;
        flags = m.flags;
        qpc = m.qpc;
        // Keeps the field reads ahead of the second seq load, so a write that happened between the
        // two loads shows up as a changed seq.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m.seq.load(std::memory_order_acquire) == s1) return true;
    }
    return false;
}
}  // namespace

// bus_ and tickToken_ are copied under the lock and the rest runs unlocked. The listener is
// removed first so no callback runs during teardown. The slot goes back to free (0) only if its
// generation still equals slotGen_, which keeps a later owner's claim intact. The session
// reference is released last.
Stream::~Stream() {
    std::shared_ptr<BusHandle> bus;
    int token = 0;
    {
        std::lock_guard lock(mutex_);
        bus = bus_;
        token = tickToken_;
    }
    if (!bus) return;
    if (token) bus->bus->removeTickListener(token);
    Bus& b = *bus->bus;
    if (running_ && session_ >= 0) sessionStreamRunning(b, session_, false);
    if (slot_ >= 0) {
        StreamSlot& s = b.hdr()->streams[slot_];
        if (s.generation.load() == slotGen_) s.state.store(0, std::memory_order_release);
    }
    if (session_ >= 0) sessionRelease(b, session_);
}

// Nearly every method calls this first, so it runs before anything touches bus_.
HRESULT Stream::state() const {
    if (!bus_) return AUDCLNT_E_NOT_INITIALIZED;
    if (bus_->bus->invalid()) return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
}

HRESULT Stream::initialize(const Endpoint& ep, DWORD flags, std::int64_t bufferHns, const ClientFormat& fmt,
                           const GUID* sessionGuid, bool systemSounds) {
    std::lock_guard lock(mutex_);
    if (bus_) return AUDCLNT_E_ALREADY_INITIALIZED;
    // A failing HRESULT from takeHr ends the call before any validation.
    if (HRESULT hr = sv::faults::takeHr("audio.initialize"); FAILED(hr)) return hr;
    const bool loop = (flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0;
    if (loop && ep.flow != Flow::Render) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    DWORD known = AUDCLNT_STREAMFLAGS_CROSSPROCESS | AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                  AUDCLNT_STREAMFLAGS_NOPERSIST | AUDCLNT_STREAMFLAGS_RATEADJUST |
                  AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                  AUDCLNT_SESSIONFLAGS_EXPIREWHENUNOWNED | AUDCLNT_SESSIONFLAGS_DISPLAY_HIDE |
                  AUDCLNT_SESSIONFLAGS_DISPLAY_HIDEWHENEXPIRED;
    // Any bit outside the listed stream and session flags fails the call.
    if (flags & ~known) return E_INVALIDARG;
    if ((flags & AUDCLNT_STREAMFLAGS_RATEADJUST) && (!ep.rateAdjust || loop || ep.flow != Flow::Render))
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    if (ep.state != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
    const MixFormat& mf = ep.format;
    // A format that does not match exactly is accepted only with AUTOCONVERTPCM and only if it is
    // 32-bit float or 16/24/32-bit PCM, 1 to 8 channels and 8 kHz to 384 kHz.
    bool exact = fmt.rate == mf.rate && fmt.channels == mf.channels && fmt.isFloat == mf.isFloat && fmt.bits == mf.bits;
    bool convertible = (fmt.isFloat ? fmt.bits == 32 : (fmt.bits == 16 || fmt.bits == 24 || fmt.bits == 32)) &&
                       fmt.channels >= 1 && fmt.channels <= 8 && fmt.rate >= 8000 && fmt.rate <= 384000;
    if (!exact) {
        if (!(flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) || !convertible) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        // Capture-side conversion keeps the rate; only render streams resample.
        if ((loop || ep.flow == Flow::Capture) && fmt.rate != mf.rate) return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    auto handle = openBus(ep.guid);
    if (!handle) return AUDCLNT_E_DEVICE_INVALIDATED;
    Bus& b = *handle->bus;
    BusHeader* h = b.hdr();
    std::int64_t period = h->periodHns.load();
    // The buffer is at least two bus periods. With bufferHns 0, a period of 100000 and 48000 Hz:
    // want = 200000 and frames = ceil(200000 * 48000 / 1e7) = 960.
    std::int64_t want = std::max<std::int64_t>(bufferHns, 2 * period);
    auto frames = static_cast<std::uint64_t>(std::ceil(static_cast<double>(want) * fmt.rate / 1e7));
    render_ = ep.flow == Flow::Render && !loop;
    // A render ring must fit in its slot, so 960 stereo frames need 1920 floats. A capture buffer
    // is instead cut down to half the tap ring.
    if (render_ && frames * fmt.channels > h->slotFloats) return AUDCLNT_E_BUFFER_SIZE_ERROR;
    if (!render_ && frames > h->ringFrames / 2) frames = h->ringFrames / 2;
    AppIdentity who = currentIdentity();
    GUID sg = sessionGuid ? *sessionGuid : GUID_NULL;
    int sess = findOrCreateSession(b, who, sg, systemSounds);
    if (sess < 0) return E_OUTOFMEMORY;
    sessionAddRef(b, sess);
    if (render_) {
        int slot = -1;
        // Claims the first free slot by swapping state from 0 to 1. start later stores 2 and stop
        // stores 1. If no slot is free, the session reference taken above is given back.
        for (int i = 0; i < kMaxStreams && slot < 0; ++i) {
            std::uint32_t expected = 0;
            if (h->streams[i].state.compare_exchange_strong(expected, 1)) slot = i;
        }
        if (slot < 0) {
            sessionRelease(b, sess);
            return AUDCLNT_E_DEVICE_IN_USE;
        }
        StreamSlot& s = h->streams[slot];
        s.pid.store(who.pid);
        s.session.store(static_cast<std::uint32_t>(sess));
        s.channels.store(fmt.channels);
        s.capacity.store(static_cast<std::uint32_t>(frames));
        s.writePos.store(0);
        s.readPos.store(0);
        s.fracBits.store(doubleToBits(0.0));
        s.rateBits.store(doubleToBits(fmt.rate));
        s.volume.store(1.0f);
        s.underrunFrames.store(0);
        s.clockPosBits.store(doubleToBits(0.0));
        s.clockQpc.store(qpcNow());
        // The generation goes up after the fields are filled, and slotGen_ keeps the new value so
        // the destructor can tell whether the slot is still this stream's.
        slotGen_ = s.generation.fetch_add(1) + 1;
        slot_ = slot;
    }
    session_ = sess;
    ep_ = ep;
    fmt_ = fmt;
    flags_ = flags;
    bufferFrames_ = static_cast<UINT32>(frames);
    // staging_ holds client-format bytes. floats_ is sized for the larger of the client and bus
    // channel counts.
    staging_.assign(static_cast<std::size_t>(frames) * fmt.blockAlign(), 0);
    floats_.assign(static_cast<std::size_t>(frames) * std::max<std::uint32_t>(fmt.channels, h->channels), 0.0f);
    nominalRate_ = currentRate_ = fmt.rate;
    // bus_ is set last, so an early return leaves the stream uninitialized for state().
    bus_ = handle;
    return S_OK;
}

HRESULT Stream::bufferSize(UINT32* frames) const {
    if (!frames) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    *frames = bufferFrames_;
    return S_OK;
}

// This takes no lock; callers hold mutex_ and have already checked state(). It walks back from the
// newest tick and adds up frames while they fit in bufferFrames_. Example: with bufferFrames_ 960,
// 480-frame ticks, readTick_ 10 and ticks 14, it counts ticks 13 and 12, stops at 11, moves
// readTick_ to 12 and may flag a discontinuity.
HRESULT Stream::captureAvailable(UINT32* frames, bool claimDiscontinuity) {
    const BusHeader* h = bus_->bus->hdr();
    std::uint64_t ticks = h->ticks.load(std::memory_order_acquire);
    if (!started_) {
        *frames = 0;
        return S_OK;
    }
    // A reader that fell behind by more than its buffer loses the oldest
    // packets and sees a discontinuity.
    std::uint64_t total = 0, t = ticks;
    while (t > readTick_) {
        std::uint64_t st;
        std::uint32_t fr, fl;
        std::int64_t q;
        if (!readMeta(h, t - 1, st, fr, fl, q)) break;
        if (total + fr > bufferFrames_) break;
        total += fr;
        --t;
    }
    if (t > readTick_) {
        readTick_ = t;
        if (claimDiscontinuity) discontinuity_ = true;
    }
    *frames = static_cast<UINT32>(total);
    return S_OK;
}

// For render this is the number of queued frames, clamped at zero. For capture it is the available
// frames, and asking can drop old packets.
HRESULT Stream::padding(UINT32* frames) const {
    if (!frames) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    if (render_) {
        const StreamSlot& s = bus_->bus->hdr()->streams[slot_];
        std::uint64_t w = s.writePos.load(std::memory_order_acquire), r = s.readPos.load(std::memory_order_acquire);
        *frames = static_cast<UINT32>(w > r ? w - r : 0);
        return S_OK;
    }
    // The const_cast is there because captureAvailable may move readTick_.
    return const_cast<Stream*>(this)->captureAvailable(frames, true);
}

HRESULT Stream::start() {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    if (HRESULT hr = sv::faults::takeHr("audio.start"); FAILED(hr)) return hr;
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    // An event-driven stream needs its callback before it can start.
    if ((flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !eventFn_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    Bus& b = *bus_->bus;
    if (render_) {
        b.hdr()->streams[slot_].state.store(2, std::memory_order_release);
    } else if (!started_) {
        started_ = true;
        readTick_ = b.hdr()->ticks.load(std::memory_order_acquire);
        positionBase_ = b.hdr()->frames.load(std::memory_order_acquire);
    } else {
        // Packets that arrived while stopped are not delivered.
        readTick_ = b.hdr()->ticks.load(std::memory_order_acquire);
    }
    running_ = true;
    sessionStreamRunning(b, session_, true);
    return S_OK;
}

HRESULT Stream::stop() {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    // Stopping a stream that is already stopped returns S_FALSE and changes nothing.
    if (!running_) return S_FALSE;
    Bus& b = *bus_->bus;
    if (render_) b.hdr()->streams[slot_].state.store(1, std::memory_order_release);
    running_ = false;
    sessionStreamRunning(b, session_, false);
    return S_OK;
}

HRESULT Stream::reset() {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    if (outstanding_) return AUDCLNT_E_BUFFER_OPERATION_PENDING;
    Bus& b = *bus_->bus;
    // For render, moving readPos to writePos drops every queued frame and clears the fractional
    // read position. For capture, it skips to the current tick.
    if (render_) {
        StreamSlot& s = b.hdr()->streams[slot_];
        s.readPos.store(s.writePos.load());
        s.fracBits.store(doubleToBits(0.0));
    } else {
        readTick_ = b.hdr()->ticks.load(std::memory_order_acquire);
    }
    return S_OK;
}

HRESULT Stream::setEventCallback(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    if (!(flags_ & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    if (!fn) return E_INVALIDARG;
    // A new callback replaces the old listener. eventFn_ keeps a copy so start can check that one
    // is set.
    if (tickToken_) bus_->bus->removeTickListener(tickToken_);
    eventFn_ = fn;
    tickToken_ = bus_->bus->addTickListener(std::move(fn));
    return S_OK;
}

HRESULT Stream::getBuffer(UINT32 frames, BYTE** data) {
    if (!data) return E_POINTER;
    *data = nullptr;
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    if (!render_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
    const StreamSlot& s = bus_->bus->hdr()->streams[slot_];
    std::uint64_t w = s.writePos.load(), r = s.readPos.load(std::memory_order_acquire);
    std::uint64_t pad = w > r ? w - r : 0;
    // Free space is bufferFrames_ minus padding, with padding capped at the buffer size. With 960
    // frames and 400 queued, at most 560 can be asked for.
    if (frames > bufferFrames_ - std::min<std::uint64_t>(pad, bufferFrames_)) return AUDCLNT_E_BUFFER_TOO_LARGE;
    outstanding_ = true;
    outstandingFrames_ = frames;
    *data = staging_.data();
    return S_OK;
}

HRESULT Stream::releaseBuffer(UINT32 frames, DWORD flags) {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    if (!render_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (!outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
    if (frames > outstandingFrames_) return AUDCLNT_E_INVALID_SIZE;
    if (flags & ~(AUDCLNT_BUFFERFLAGS_SILENT)) return E_INVALIDARG;
    outstanding_ = false;
    // Releasing zero frames only closes the pending get.
    if (frames == 0) return S_OK;
    Bus& b = *bus_->bus;
    StreamSlot& s = b.hdr()->streams[slot_];
    float* ring = b.map->slotRing(slot_);
    const std::uint32_t ch = fmt_.channels;
    const std::uint64_t cap = bufferFrames_;
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) std::fill(floats_.begin(), floats_.begin() + frames * ch, 0.0f);
    else toFloat(fmt_, staging_.data(), floats_.data(), frames);
    std::uint64_t w = s.writePos.load();
    // Frames are copied one at a time modulo the ring capacity. With cap 960, w 950 and 20 frames,
    // they land at 950..959 and then 0..9.
    for (UINT32 i = 0; i < frames; ++i)
        std::memcpy(ring + ((w + i) % cap) * ch, floats_.data() + static_cast<std::size_t>(i) * ch, ch * sizeof(float));
    // writePos is published with release after the samples are written, so a reader that sees the
    // new position also sees the data.
    s.writePos.store(w + frames, std::memory_order_release);
    return S_OK;
}

HRESULT Stream::nextPacketSize(UINT32* frames) {
    if (!frames) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    if (render_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    UINT32 avail = 0;
    captureAvailable(&avail, true);
    *frames = 0;
    if (avail == 0) return S_OK;
    std::uint64_t st;
    std::uint32_t fr, fl;
    std::int64_t q;
    // Reports the size of the packet at readTick_, after captureAvailable may have moved it. The
    // result stays 0 if the record cannot be read.
    if (readMeta(bus_->bus->hdr(), readTick_, st, fr, fl, q)) *frames = fr;
    return S_OK;
}

HRESULT Stream::getCaptureBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                                 UINT64* qpcPosition) {
    if (!data || !frames || !flags) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    if (render_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
    UINT32 avail = 0;
    captureAvailable(&avail, true);
    if (avail == 0) return AUDCLNT_S_BUFFER_EMPTY;
    Bus& b = *bus_->bus;
    const BusHeader* h = b.hdr();
    std::uint64_t start;
    std::uint32_t fr, fl;
    std::int64_t qpc;
    if (!readMeta(h, readTick_, start, fr, fl, qpc)) return AUDCLNT_S_BUFFER_EMPTY;
    // The tap ring keeps two seconds; older data is gone.
    std::uint64_t written = h->frames.load(std::memory_order_acquire);
    // The tick's frames are still in the ring only while written - start ≤ ringFrames - fr. With
    // 96000 and 480, that means up to 95520. Past that, the reader jumps to the current tick and
    // flags a discontinuity.
    if (written - start > h->ringFrames - fr) {
        readTick_ = h->ticks.load(std::memory_order_acquire);
        discontinuity_ = true;
        return AUDCLNT_S_BUFFER_EMPTY;
    }
    const std::uint32_t bch = h->channels, cch = fmt_.channels;
    std::vector<float>& f = floats_;
    if (f.size() < static_cast<std::size_t>(fr) * std::max(bch, cch)) f.resize(static_cast<std::size_t>(fr) * std::max(bch, cch));
    // Samples are loaded atomically because the bus may be writing the ring while they are copied.
    auto sample = [](float* p) { return std::atomic_ref<float>(*p).load(std::memory_order_relaxed); };
    for (std::uint32_t i = 0; i < fr; ++i) {
        float* src = b.map->tapRing + ((start + i) % h->ringFrames) * bch;
        float* dst = f.data() + static_cast<std::size_t>(i) * cch;
        // Shared channels are copied. A mono bus fills every client channel, and other missing
        // channels are zero.
        for (std::uint32_t c = 0; c < cch; ++c) dst[c] = c < bch ? sample(src + c) : (bch == 1 ? sample(src) : 0.0f);
    }
    // The clock may have lapped this reader while it copied.
    std::atomic_thread_fence(std::memory_order_acquire);
    // The same bound is checked again after the copy. If the writer passed it meanwhile, the
    // copied data is thrown away.
    if (h->frames.load(std::memory_order_relaxed) - start > h->ringFrames - fr) {
        readTick_ = h->ticks.load(std::memory_order_acquire);
        discontinuity_ = true;
        return AUDCLNT_S_BUFFER_EMPTY;
    }
    if (staging_.size() < static_cast<std::size_t>(fr) * fmt_.blockAlign()) staging_.resize(static_cast<std::size_t>(fr) * fmt_.blockAlign());
    fromFloat(fmt_, f.data(), staging_.data(), fr);
    DWORD outFlags = 0;
    if (fl & kTickSilent) outFlags |= AUDCLNT_BUFFERFLAGS_SILENT;
    if (discontinuity_) {
        outFlags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        discontinuity_ = false;
    }
    *data = staging_.data();
    *frames = fr;
    *flags = outFlags;
    // The device position counts frames since the first start.
    if (devicePosition) *devicePosition = start - positionBase_;
    if (qpcPosition) *qpcPosition = static_cast<UINT64>(qpc);
    outstanding_ = true;
    outstandingFrames_ = fr;
    return S_OK;
}

HRESULT Stream::releaseCaptureBuffer(UINT32 frames) {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    if (render_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (!outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
    // A release must be of zero frames or of the whole packet. Releasing zero leaves readTick_
    // where it is, so the same packet comes back on the next get.
    if (frames != 0 && frames != outstandingFrames_) return AUDCLNT_E_INVALID_SIZE;
    outstanding_ = false;
    if (frames) {
        ++readTick_;
        consumedFrames_ += frames;
    }
    return S_OK;
}

HRESULT Stream::frequency(UINT64* f) const {
    if (!f) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    *f = static_cast<UINT64>(fmt_.rate) * fmt_.blockAlign();
    return S_OK;
}

HRESULT Stream::position(UINT64* pos, UINT64* qpc) const {
    if (!pos) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    const BusHeader* h = bus_->bus->hdr();
    if (render_) {
        const StreamSlot& s = h->streams[slot_];
        // Reads a sequence-guarded pair. An odd clockSeq, or one that changes during the read,
        // means a retry. After 64 tries the call returns E_FAIL. The position in frames is
        // converted to bytes.
        for (int attempt = 0; attempt < 64; ++attempt) {
            std::uint64_t a = s.clockSeq.load(std::memory_order_acquire);
            if (a & 1) continue;
            double p = bitsToDouble(s.clockPosBits.load(std::memory_order_relaxed));
            std::int64_t q = s.clockQpc.load(std::memory_order_relaxed);
            if (s.clockSeq.load(std::memory_order_acquire) != a) continue;
            *pos = static_cast<UINT64>(p * fmt_.blockAlign());
            if (qpc) *qpc = static_cast<UINT64>(q);
            return S_OK;
        }
        return E_FAIL;
    }
    std::uint64_t t = h->ticks.load(std::memory_order_acquire);
    std::uint64_t start = 0;
    std::uint32_t fr = 0, fl = 0;
    std::int64_t q = qpcNow();
    // Capture position is the end of the newest tick minus positionBase_, and 0 before the first
    // start. qpc moves forward by that tick's length in 100 ns units: 480 frames at 48000 Hz add
    // 100000. If there is no tick record, pos is 0 and qpc is now.
    if (t > 0 && readMeta(h, t - 1, start, fr, fl, q)) {
        std::uint64_t endFrame = start + fr;
        *pos = (endFrame > positionBase_ && started_ ? endFrame - positionBase_ : 0) * fmt_.blockAlign();
        q += static_cast<std::int64_t>(static_cast<double>(fr) * 1e7 / h->rate);
    } else {
        *pos = 0;
    }
    if (qpc) *qpc = static_cast<UINT64>(q);
    return S_OK;
}

HRESULT Stream::setSampleRate(float rate) {
    std::lock_guard lock(mutex_);
    if (HRESULT hr = state(); FAILED(hr)) return hr;
    // A stream without RATEADJUST, or a capture stream, gets AUDCLNT_E_WRONG_ENDPOINT_TYPE here.
    if (!(flags_ & AUDCLNT_STREAMFLAGS_RATEADJUST) || !render_) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (HRESULT hr = sv::faults::takeHr("audio.setsamplerate"); FAILED(hr)) return hr;
    // Windows accepts adjustments within a few per cent of the nominal rate.
    if (!(rate > 0) || std::fabs(rate / nominalRate_ - 1.0) > 0.1) return E_INVALIDARG;
    currentRate_ = rate;
    bus_->bus->hdr()->streams[slot_].rateBits.store(doubleToBits(static_cast<double>(rate)), std::memory_order_relaxed);
    return S_OK;
}

// No state check is made here. The result is the nominal rate until setSampleRate changes it.
HRESULT Stream::sampleRate(float* rate) const {
    if (!rate) return E_POINTER;
    std::lock_guard lock(mutex_);
    *rate = static_cast<float>(currentRate_);
    return S_OK;
}

std::uint64_t Stream::underrunFrames() const {
    std::lock_guard lock(mutex_);
    // Capture streams and streams that are not initialized report 0.
    if (!bus_ || slot_ < 0) return 0;
    return bus_->bus->hdr()->streams[slot_].underrunFrames.load();
}

float Stream::volume() const {
    std::lock_guard lock(mutex_);
    return volume_;
}

void Stream::setVolume(float v) {
    std::lock_guard lock(mutex_);
    volume_ = v;
    // The value is always kept in volume_ but reaches the shared slot only for an initialized
    // render stream.
    if (bus_ && slot_ >= 0) bus_->bus->hdr()->streams[slot_].volume.store(v);
}

}  // namespace sv::audio::engine
