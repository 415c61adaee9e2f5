/*
 * Carries processed audio from the capture side to an output device in shared, event-driven mode.
 * The capture side writes frames into CableRing, and RingTargetControl decides how many frames the
 * ring should hold, topping it up with silence after gaps or bursts of underruns. The render
 * thread wakes on the device event and reads the device padding to work out how many frames to
 * queue. It reads that many from the ring, fades in after priming, and lets RenderPump conceal any
 * shortfall with a faded loop. It then converts the samples and releases the buffer. Every fifth
 * release it turns the ring fill into a clock trim through ClockTrimController. All cross-thread
 * state lives in CableRenderContext atomics. The sizes, ring, fill state and ring target must be
 * set before startRenderThread, and stopRenderThread must join before the interfaces go away.
 */
#include "engine/cable_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "engine/clock_adjust.h"
#include "platform/kernel.h"
#include "platform/time.h"

namespace {

// Returns 3x² − 2x³ on the clamped input: 0.5 gives 0.5, and 0.25 gives 2.5 × 0.0625 = 0.15625.
float smoothstep(float x) {
    x = std::clamp(x, 0.0f, 1.0f);
    return (3.0f - 2.0f * x) * x * x;
}

// Denormals cost hundreds of cycles each in the fades' tails.
void flushDenormals() {
#if defined(__SSE__) || defined(__x86_64__)
    // MXCSR is per thread, so this only helps when called on the thread doing the processing, as
    // renderThreadProc does.
    _mm_setcsr(_mm_getcsr() | 0x8040u);  // flush-to-zero and denormals-are-zero
#endif
}

constexpr std::uint32_t kDitherSeed = 0x1234567u;

}  // namespace

// Computed in double so large frame counts keep their precision; 4800 frames at 48000 Hz gives 100
// ms.
float framesToMs(std::uint64_t frames, int rate) {
    if (rate <= 0) return 0.0f;
    return static_cast<float>(static_cast<double>(frames) * 1000.0 / rate);
}

// ------------------------------------------------------------------ ring

void CableRing::reset(int rate, int channels) {
    channels_ = std::max(channels, 1);
    // 300 ms of frames, for example 14400 at 48000 Hz; a rate of 1 gives 0, which the next line
    // lifts to 1 so the modulo in write and read stays defined.
    capacity_ = static_cast<std::uint32_t>(std::max(rate, 1)) * 3 / 10;
    capacity_ = std::max<std::uint32_t>(capacity_, 1);
    samples_.assign(static_cast<std::size_t>(capacity_) * static_cast<std::size_t>(channels_), 0.0f);
    // Relaxed stores are enough only because reset never runs while another thread uses the ring.
    write_.store(0, std::memory_order_relaxed);
    read_.store(0, std::memory_order_relaxed);
}

std::uint64_t CableRing::fill() const {
    // Read the consumer's counter first: the fill can then only be
    // overestimated by frames written meanwhile, never wrap below zero.
    std::uint64_t r = read_.load(std::memory_order_acquire);
    std::uint64_t w = write_.load(std::memory_order_acquire);
    return w - r;
}

std::uint32_t CableRing::write(const float* frames, std::uint32_t count) {
    if (capacity_ == 0 || count == 0) return 0;
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    // The acquire pairs with the consumer's release in read, so slots it has finished copying may
    // be overwritten.
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    // write caps each append at the free room, so the fill never exceeds capacity and this cannot
    // wrap.
    const std::uint64_t room = capacity_ - (w - r);
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, room));
    const std::size_t ch = static_cast<std::size_t>(channels_);
    const auto slot = static_cast<std::uint32_t>(w % capacity_);
    // The copy splits at the end of storage: with capacity 14400, w = 14000 and n = 1000, slot is
    // 14000, 400 frames go there and 600 go to index 0.
    const std::uint32_t first = std::min(n, capacity_ - slot);
    if (frames) {
        std::memcpy(samples_.data() + slot * ch, frames, first * ch * sizeof(float));
        // When no wrap occurs, n − first is 0 and this copy moves nothing.
        std::memcpy(samples_.data(), frames + first * ch, (n - first) * ch * sizeof(float));
    } else {
        std::memset(samples_.data() + slot * ch, 0, first * ch * sizeof(float));
        std::memset(samples_.data(), 0, (n - first) * ch * sizeof(float));
    }
    // The release publishes the copied samples before the consumer can see the new count.
    write_.store(w + n, std::memory_order_release);
    return n;
}

std::uint32_t CableRing::writeSilence(std::uint32_t count) { return write(nullptr, count); }

// dest must hold count × channels floats; fewer than count frames come back when the ring holds
// less.
std::uint32_t CableRing::read(float* dest, std::uint32_t count) {
    if (capacity_ == 0 || count == 0) return 0;
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, w - r));
    const std::size_t ch = static_cast<std::size_t>(channels_);
    const auto slot = static_cast<std::uint32_t>(r % capacity_);
    const std::uint32_t first = std::min(n, capacity_ - slot);
    std::memcpy(dest, samples_.data() + slot * ch, first * ch * sizeof(float));
    std::memcpy(dest + first * ch, samples_.data(), (n - first) * ch * sizeof(float));
    // The release tells the producer these slots may be reused.
    read_.store(r + n, std::memory_order_release);
    return n;
}

// ------------------------------------------------------------------ sizes

CableRenderSizes cableRenderSizes(int rate, std::int64_t devicePeriodHns, std::uint32_t bufferFrames) {
    CableRenderSizes s;
    const std::int64_t r = std::max(rate, 0);
    // An unknown period is taken as 100000 × 100 ns, which is 10 ms.
    if (devicePeriodHns < 1) devicePeriodHns = 100000;
    // Rounds to the nearest millisecond: 105000 gives (105000 + 5000) / 10000 = 11.
    const std::int64_t p = std::clamp<std::int64_t>((devicePeriodHns + 5000) / 10000, 1, 100);
    s.periodMs = static_cast<int>(p);
    s.framesPerPeriod = static_cast<std::uint32_t>(std::max<std::int64_t>(r * p / 1000, 1));
    // At 48000 Hz and p = 10: fillTarget is 1440 (capped by the buffer), ringMaximum 1920,
    // ringTarget (240 + 9) / 10 = 24 ms = 1152, and step 384. For p = 3 the 30/40/24 ms floors
    // give the same values.
    s.fillTarget = static_cast<std::uint32_t>(std::min<std::int64_t>(r * std::max<std::int64_t>(3 * p, 30) / 1000, bufferFrames));
    s.ringMaximum = static_cast<std::uint32_t>(r * std::max<std::int64_t>(4 * p, 40) / 1000);
    s.ringTarget = static_cast<std::uint32_t>(
        std::min<std::int64_t>(r * std::max<std::int64_t>((24 * p + 9) / 10, 24) / 1000, s.ringMaximum));
    s.ringTargetStep = static_cast<std::uint32_t>(std::max<std::int64_t>(r * 8 / 1000, 1));
    return s;
}

// ------------------------------------------------------------------ fill target

void RenderFillState::init(std::uint32_t target, std::uint32_t max, std::uint32_t periodFrames) {
    fillTarget = std::min(target, max);
    maximum = max;
    step = std::max<std::uint32_t>(periodFrames, 1);
    started = false;
    raises = 0;
    // The relaxed atomics let the statistics read the target without touching the fields the
    // render thread owns.
    publishedTarget.store(fillTarget, std::memory_order_relaxed);
    publishedRaises.store(0, std::memory_order_relaxed);
}

void RenderFillState::raise() {
    // Grows by one period per dry device buffer and stops at maximum; nothing here lowers it.
    fillTarget = std::min(fillTarget + step, maximum);
    ++raises;
    publishedTarget.store(fillTarget, std::memory_order_relaxed);
    publishedRaises.store(raises, std::memory_order_relaxed);
}

// ------------------------------------------------------------------ pump

void RenderPump::configure(int rate, int channels) {
    rate_ = std::max(rate, 1);
    channels_ = std::max(channels, 1);
    const std::uint32_t r = static_cast<std::uint32_t>(rate_);
    // At 48000 Hz: history 960 frames (20 ms), loop 480 (10 ms), hold 960, fade 2880 (60 ms), seam
    // 96 (2 ms) and recovery 192 (4 ms).
    historyLen_ = std::max<std::uint32_t>(r * 20 / 1000, 1);
    loopMax_ = std::max<std::uint32_t>(r * 10 / 1000, 1);
    fadeHold_ = r * 20 / 1000;
    fadeLen_ = std::max<std::uint32_t>(r * 60 / 1000, 1);
    seam_ = std::max<std::uint32_t>(r * 2 / 1000, 1);
    recovery_ = std::max<std::uint32_t>(r * 4 / 1000, 1);
    const auto ch = static_cast<std::size_t>(channels_);
    history_.assign(historyLen_ * ch, 0.0f);
    loop_.assign(loopMax_ * ch, 0.0f);
    historyPos_ = historyFilled_ = 0;
    loopLen_ = 0;
    concealed_ = 0;
    // Caps the concealment position at 300 s of frames so it cannot grow without bound during a
    // long outage.
    concealedCap_ = static_cast<std::uint64_t>(r) * 300;
    realSinceConceal_ = 0;
    concealing_ = recovering_ = false;
    recoveryPos_ = 0;
    crossfadeCount_ = crossfadeLen_ = 0;
    lastRealPos_ = 0;
    loopAudible_ = false;
    // One-pole smoother coefficient with a 0.75 s time constant.
    activityCoef_ = static_cast<float>(std::exp(-1.0 / (0.75 * rate_)));
    activity_ = 0.0f;
    activityFlag_ = true;
    gain_ = 1.0f;
    // Gain falls from 1 to 0 in 0.3 s of frames and rises back in 1 s.
    gainDown_ = static_cast<float>(1.0 / (0.3 * rate_));
    gainUp_ = 1.0f / static_cast<float>(rate_);
}

// At 48000 Hz: position 960 gives 1, 960 + 1440 gives 1 − smoothstep(0.5) = 0.5, and 3840 or more
// gives 0.
float RenderPump::fadeWeight(std::uint64_t position) const {
    if (position <= fadeHold_) return 1.0f;
    const std::uint64_t into = position - fadeHold_;
    if (into >= fadeLen_) return 0.0f;
    return 1.0f - smoothstep(static_cast<float>(into) / static_cast<float>(fadeLen_));
}

void RenderPump::stepActivity(float input) {
    // Moves activity a fraction (1 − coef) of the way towards input each frame.
    activity_ = (activity_ - input) * activityCoef_ + input;
    // Hysteresis: the flag clears at 0.2 or above, sets at 0.08 or below, and keeps its state in
    // between. Repeated audible loops therefore drive the concealment gain down, and gain recovers
    // only after activity decays.
    if (activity_ >= 0.2f)
        activityFlag_ = false;
    else if (activity_ <= 0.08f)
        activityFlag_ = true;
    gain_ = activityFlag_ ? std::min(gain_ + gainUp_, 1.0f) : std::max(gain_ - gainDown_, 0.0f);
}

void RenderPump::updateActivityHysteresis(std::uint64_t steps, float input) {
    // The closed form is input + (activity − input)·coef^steps; gain is not updated, so callers
    // use this only when gain would not change.
    const double factor = std::pow(static_cast<double>(activityCoef_), static_cast<double>(steps));
    activity_ = static_cast<float>((activity_ - input) * factor + input);
    if (activity_ >= 0.2f)
        activityFlag_ = false;
    else if (activity_ <= 0.08f)
        activityFlag_ = true;
}

float RenderPump::loopSample(std::uint64_t l, int c) const {
    if (loopLen_ == 0) return 0.0f;
    const auto ch = static_cast<std::size_t>(channels_);
    const auto q = static_cast<std::uint32_t>(l % loopLen_);
    // The loop's own seam (its end meeting its start) is blended with a
    // mirrored copy, so repeating it does not click.
    const std::uint32_t a = std::min(loopLen_ > 3 ? loopLen_ / 2 : 1u, seam_);
    if (q < a) {
        // At q = 0 the weight s is tiny (a = 96 gives about 0.0003), so playback starts on the
        // mirror of the loop's last frame, continuing from where the end left off.
        const float s = smoothstep(static_cast<float>(q + 1) / static_cast<float>(a + 1));
        return (1.0f - s) * loop_[(loopLen_ - q - 1) * ch + static_cast<std::size_t>(c)] +
               s * loop_[q * ch + static_cast<std::size_t>(c)];
    }
    return loop_[q * ch + static_cast<std::size_t>(c)];
}

void RenderPump::conceal(float* out, std::uint32_t count) {
    const auto ch = static_cast<std::size_t>(channels_);
    if (!concealing_) {
        // The loop is re-used when one exists and fewer than loopMax_ real frames played since the
        // last concealment. concealed_ is kept, so the fade carries on rather than restarting at
        // full level.
        if (loopLen_ > 0 && realSinceConceal_ < loopMax_) {
            // Underruns in quick succession: continue the same loop and its
            // fade, entering it from the last real frame over a short seam.
            crossfadeLen_ = seam_;
            // The newest real frame is the slot just behind historyPos_.
            lastRealPos_ = (historyPos_ + historyLen_ - 1) % historyLen_;
        } else {
            // Otherwise the newest frames, up to loopMax_, are cut from history, oldest first.
            // Non-finite samples become 0, and the peak decides whether the loop counts as audible
            // for the activity tracker.
            const std::uint32_t n = std::min(historyFilled_, loopMax_);
            const std::uint32_t start = (historyPos_ + historyLen_ - n) % historyLen_;
            float peak = 0.0f;
            for (std::uint32_t i = 0; i < n; ++i) {
                const float* src = history_.data() + ((start + i) % historyLen_) * ch;
                float* dst = loop_.data() + i * ch;
                for (std::size_t c = 0; c < ch; ++c) {
                    const float v = std::isfinite(src[c]) ? src[c] : 0.0f;
                    dst[c] = v;
                    peak = std::max(peak, std::fabs(v));
                }
            }
            loopLen_ = n;
            crossfadeLen_ = 0;
            loopAudible_ = peak > 0.0001f;
            // A fresh loop restarts the hold and fade from the beginning.
            concealed_ = 0;
        }
        crossfadeCount_ = 0;
        recoveryPos_ = 0;
        realSinceConceal_ = 0;
        concealing_ = true;
    }
    const std::uint64_t audibleSpan = static_cast<std::uint64_t>(fadeHold_) + fadeLen_;
    const float* last = history_.data() + static_cast<std::size_t>(lastRealPos_) * ch;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t l = concealed_ + i;
        // Activity sees 1 only while an audible loop is still within hold plus fade, so silent or
        // fully faded loops do not lower the gain.
        stepActivity(l < audibleSpan && loopAudible_ ? 1.0f : 0.0f);
        const float wg = fadeWeight(l) * gain_;
        float* frame = out + static_cast<std::size_t>(i) * ch;
        float mix = 1.0f;
        const bool crossfade = crossfadeCount_ < crossfadeLen_;
        if (crossfade)
            mix = smoothstep(static_cast<float>(crossfadeCount_ + 1) / static_cast<float>(crossfadeLen_ + 1));
        for (std::size_t c = 0; c < ch; ++c) {
            float v = wg * loopSample(l, static_cast<int>(c));
            if (crossfade) v = (1.0f - mix) * last[c] + mix * v;
            frame[c] = v;
        }
        if (crossfade) ++crossfadeCount_;
    }
    concealed_ = std::min(concealed_ + count, concealedCap_);
}

void RenderPump::process(float* frames, std::uint32_t count) {
    const auto ch = static_cast<std::size_t>(channels_);
    if (concealing_) {
        // The first real frames after a concealment start the recovery crossfade.
        concealing_ = false;
        recovering_ = true;
        recoveryPos_ = 0;
    }
    std::uint32_t done = 0;
    if (recovering_) {
        // Out of a concealment: the loop (where it had got to) hands over to
        // the real audio over the recovery length.
        const std::uint32_t n = std::min(recovery_ - recoveryPos_, count);
        for (std::uint32_t i = 0; i < n; ++i) {
            stepActivity(0.0f);
            // The loop continues from where the concealment stopped, so the hand-over has no jump.
            const std::uint64_t l = concealed_ + recoveryPos_ + i;
            const float wg = gain_ * fadeWeight(l);
            // b rises from smoothstep(1/193) towards 1 over 192 frames at 48000 Hz, moving the
            // weight from the loop to the real frame.
            const float b = smoothstep(static_cast<float>(recoveryPos_ + i + 1) / static_cast<float>(recovery_ + 1));
            float* frame = frames + static_cast<std::size_t>(i) * ch;
            for (std::size_t c = 0; c < ch; ++c)
                frame[c] = loopSample(l, static_cast<int>(c)) * wg * (1.0f - b) + b * frame[c];
        }
        recoveryPos_ += n;
        if (recoveryPos_ >= recovery_) {
            recovering_ = false;
            recoveryPos_ = 0;
        }
        done = n;
    }
    const std::uint32_t rest = count - done;
    if (rest > 0) {
        // With gain at 1, the flag set and activity at or below 0.08, zero inputs only decay
        // activity further. Flag and gain cannot change, so the closed form replaces the per-frame
        // loop.
        if (gain_ == 1.0f && activityFlag_ && activity_ <= 0.08f) {
            updateActivityHysteresis(rest, 0.0f);
        } else {
            for (std::uint32_t i = 0; i < rest; ++i) stepActivity(0.0f);
        }
    }
    // Only frames after recovery count as real here. The cap keeps the counter bounded while
    // staying above loopMax_, which the re-entry test compares against.
    realSinceConceal_ = std::min<std::uint64_t>(realSinceConceal_ + rest,
                                                static_cast<std::uint64_t>(historyLen_) + loopMax_);
    // Recovered frames, already blended, are recorded too, so a later loop can be cut from them.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::memcpy(history_.data() + static_cast<std::size_t>(historyPos_) * ch,
                    frames + static_cast<std::size_t>(i) * ch, ch * sizeof(float));
        historyPos_ = (historyPos_ + 1) % historyLen_;
    }
    historyFilled_ = std::min(historyFilled_ + count, historyLen_);
}

// ------------------------------------------------------------------ trim

bool ClockTrimController::evaluate(float fillMs, float targetMs) {
    // e is positive when the ring holds more than its target.
    const float e = fillMs - targetMs;
    // A band of 30% of the target is needed to leave the dead zone, and only 10% to stay outside
    // it.
    const float band = (outside_ ? 0.1f : 0.3f) * targetMs;
    if (std::fabs(e) > band) {
        outside_ = true;
        // The wanted trim grows with the error beyond 10% of the target. Target 24 ms and fill 34
        // ms give e = 10 > 7.2, d = 7.6 and a wanted trim of 0.000608 (608 ppm); a |d| of 15 ms or
        // more reaches the 1200 ppm clamp.
        const float d = e > 0.0f ? e - 0.1f * targetMs : e + 0.1f * targetMs;
        wanted_ = std::clamp(d * 0.00008f, -0.0012f, 0.0012f);
    } else {
        outside_ = false;
        wanted_ = 0.0f;
    }
    constexpr float kSlew = 0.00015f;
    // Each call moves the trim at most 150 ppm, so 608 ppm is reached over five calls.
    trim_ += std::clamp(wanted_ - trim_, -kSlew, kSlew);
    if (!outside_ && std::fabs(trim_) < 0.00002f) trim_ = 0.0f;
    // Publishing only on moves of 50 ppm or more, or a return to exactly 0, limits the writes the
    // clock thread has to act on.
    return std::fabs(trim_ - published_) >= 0.00005f || (trim_ == 0.0f && published_ != 0.0f);
}

// ------------------------------------------------------------------ counters

void RenderCounters::notePadding(std::uint32_t frames) {
    std::uint32_t cur = minPadding.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads cur; the loop ends once frames is no longer smaller
    // or the store succeeded.
    while (frames < cur && !minPadding.compare_exchange_weak(cur, frames, std::memory_order_relaxed)) {
    }
}

std::int64_t RenderCounters::takeMinPadding() {
    // The exchange both reads and resets, so each padding observation belongs to exactly one
    // window.
    std::uint32_t v = minPadding.exchange(kNoPadding, std::memory_order_relaxed);
    return v == kNoPadding ? -1 : static_cast<std::int64_t>(v);
}

bool isFatalRenderError(HRESULT hr) {
    const auto u = static_cast<std::uint32_t>(hr);
    // Matches a fixed set of HRESULT codes plus one contiguous range; the render loop treats every
    // other failure as transient and retries.
    return u == 0x80010108u || u == 0x80010112u || u == 0x88890004u || u == 0x8889000Fu || u == 0x88890026u ||
           (u >= 0x80080000u && u <= 0x80080FFFu);
}

// ------------------------------------------------------------------ render thread

void renderThreadProc(CableRenderContext& ctx) {
    // CoUninitialize runs at the end only when this initialisation succeeded.
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    flushDenormals();
    DWORD taskIndex = 0;
    // A null handle means the thread runs without the MMCSS class; the revert at the end is
    // skipped in that case.
    HANDLE mmcss = AvSetMmThreadCharacteristicsW(u"Pro Audio", &taskIndex);

    const int rate = std::max(ctx.rate, 1);
    const auto ch = static_cast<std::size_t>(std::max(ctx.channels, 1));
    CableRing& ring = *ctx.ring;
    // n never exceeds bufferFrames − padding, so scratch always fits one request.
    std::vector<float> scratch(static_cast<std::size_t>(ctx.bufferFrames) * ch, 0.0f);
    // Sized to the ring capacity, so one read can drop any surplus found when priming.
    std::vector<float> discard(static_cast<std::size_t>(ring.capacity()) * ch, 0.0f);
    RenderPump pump;
    pump.configure(rate, static_cast<int>(ch));
    std::uint32_t dither = kDitherSeed;
    bool primed = false;
    float fadeIn = 0.0f;
    // The fade-in takes 5 ms, which is 240 frames at 48000 Hz.
    const float fadeInStep = static_cast<float>(1.0 / (0.005 * rate));
    ClockTrimController trim;
    int timeouts = 0, idle = 0, getFailures = 0;
    std::uint32_t releases = 0;
    RenderFillState& fill = ctx.fill;
    RenderCounters& counters = ctx.counters;

    auto lost = [&] { ctx.deviceLost.store(true, std::memory_order_release); };

    while (!ctx.stopRequested.load(std::memory_order_acquire)) {
        if (WaitForSingleObject(ctx.renderEvent, 200) != WAIT_OBJECT_0) {
            // 25 waits of 200 ms, 5 s without a device event, count as device loss unless a stop
            // was requested.
            if (++timeouts >= 25) {
                if (!ctx.stopRequested.load(std::memory_order_acquire)) lost();
                break;
            }
            continue;
        }
        timeouts = 0;
        // stopRenderThread signals the event, so the flag is checked again after every wake-up.
        if (ctx.stopRequested.load(std::memory_order_acquire)) break;

        UINT32 padding = 0;
        if (FAILED(ctx.client->GetCurrentPadding(&padding))) {
            lost();
            break;
        }
        // An empty device buffer after the first successful release means the device ran dry, so
        // the fill target grows by one period.
        if (fill.started && padding == 0) fill.raise();
        counters.notePadding(padding);

        // Tops the device up to the fill target, limited by free buffer space: target 1440,
        // padding 1000 and buffer 1920 give min(440, 920) = 440.
        const std::uint32_t n =
            padding < fill.fillTarget ? std::min(fill.fillTarget - padding, ctx.bufferFrames - std::min(padding, ctx.bufferFrames)) : 0;
        if (n == 0) {
            // 500 consecutive events with nothing to queue are treated as a lost device.
            if (++idle >= 500) {
                lost();
                break;
            }
            continue;
        }
        idle = 0;

        BYTE* data = nullptr;
        HRESULT hr = ctx.renderClient->GetBuffer(n, &data);
        if (FAILED(hr) || !data) {
            if (FAILED(hr) && isFatalRenderError(hr)) {
                lost();
                break;
            }
            if (++getFailures >= 300) {
                lost();
                break;
            }
            continue;
        }
        getFailures = 0;

        // Silence plays until the ring first holds the ring target; the surplus is then dropped so
        // latency starts at exactly the target.
        if (!primed) {
            const std::uint64_t have = ring.fill();
            const std::uint32_t target = ctx.ringTarget.load(std::memory_order_acquire);
            if (have >= target) {
                primed = true;
                // Start exactly one ring target behind the capture.
                if (have > target) ring.read(discard.data(), static_cast<std::uint32_t>(have - target));
            }
        }
        if (primed) {
            const std::uint32_t k = ring.read(scratch.data(), n);
            // The fade-in scales only the first frames after priming; once it reaches 1 the loop
            // exits at once.
            for (std::uint32_t i = 0; i < k && fadeIn < 1.0f; ++i) {
                float* frame = scratch.data() + static_cast<std::size_t>(i) * ch;
                for (std::size_t c = 0; c < ch; ++c) frame[c] *= fadeIn;
                fadeIn = std::min(fadeIn + fadeInStep, 1.0f);
            }
            // An empty read is no audio: a concealment already running goes on
            // instead of re-entering from a stale last frame.
            if (k > 0) pump.process(scratch.data(), k);
            // A short read is one underrun, and the missing tail of the block is filled by
            // concealment.
            if (k < n) {
                pump.conceal(scratch.data() + static_cast<std::size_t>(k) * ch, n - k);
                counters.underruns.fetch_add(1, std::memory_order_relaxed);
                counters.missingFrames.fetch_add(n - k, std::memory_order_relaxed);
                counters.concealments.fetch_add(1, std::memory_order_relaxed);
            }
        } else {
            std::fill_n(scratch.data(), static_cast<std::size_t>(n) * ch, 0.0f);
        }
        // Converts to the device sample format; dither carries its state from block to block.
        Sonvari::writeInterleaved(scratch.data(), data, static_cast<std::size_t>(n) * ch, ctx.sample, dither);

        hr = ctx.renderClient->ReleaseBuffer(n, 0);
        if (SUCCEEDED(hr)) {
            // started turns on at the first successful release, so a device that is merely empty
            // before rendering starts does not raise the fill target.
            fill.started = true;
            counters.lastProgressTick.store(GetTickCount64(), std::memory_order_release);
        } else {
            counters.renderErrors.fetch_add(1, std::memory_order_relaxed);
            if (isFatalRenderError(hr)) {
                lost();
                break;
            }
        }

        // Every fifth release the ring fill is published and, with an active clock, the trim is
        // re-evaluated.
        if (++releases % 5 == 0) {
            const float fillMs = framesToMs(ring.fill(), rate);
            counters.ringFillMs.store(fillMs, std::memory_order_relaxed);
            ClockAdjustState* clock = ctx.clock;
            if (clock && clock->active.load(std::memory_order_acquire)) {
                const float targetMs = framesToMs(ctx.ringTarget.load(std::memory_order_relaxed), rate);
                if (trim.evaluate(fillMs, targetMs)) {
                    clock->requestedTrim.store(trim.trim(), std::memory_order_relaxed);
                    // The generation bump follows the trim store with release ordering, so a
                    // reader that acquires the generation also sees the new trim.
                    clock->generation.fetch_add(1, std::memory_order_release);
                    trim.published();
                }
                // Reports the trim the clock thread actually applied, in ppm.
                counters.trimPpm.store(clock->appliedTrim.load(std::memory_order_relaxed) * 1e6f,
                                       std::memory_order_relaxed);
            } else {
                counters.trimPpm.store(0.0f, std::memory_order_relaxed);
            }
        }
    }

    if (mmcss) AvRevertMmThreadCharacteristics(mmcss);
    if (com) CoUninitialize();
}

bool startRenderThread(CableRenderContext& ctx) {
    // Both flags are cleared before the thread exists, so it cannot see a stale stop or loss.
    ctx.stopRequested.store(false, std::memory_order_release);
    ctx.deviceLost.store(false, std::memory_order_release);
    try {
        // std::thread reports a creation failure by throwing.
        ctx.thread = std::thread([&ctx] { renderThreadProc(ctx); });
    } catch (...) {
        ctx.stopRequested.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

void stopRenderThread(CableRenderContext& ctx) {
    ctx.stopRequested.store(true, std::memory_order_release);
    // Waking the event makes the thread see the flag now rather than after its 200 ms wait.
    if (ctx.renderEvent) SetEvent(ctx.renderEvent);
    if (ctx.thread.joinable()) ctx.thread.join();
}

// ------------------------------------------------------------------ ring target

void RingTargetControl::configure(CableRing& ring, CableRenderContext& ctx, const CableRenderSizes& sizes,
                                  std::int64_t nowMs) {
    ring_ = &ring;
    ctx_ = &ctx;
    maximum_ = sizes.ringMaximum;
    target_ = std::min(sizes.ringTarget, maximum_);
    step_ = std::max<std::uint32_t>(sizes.ringTargetStep, 1);
    windowStartMs_ = nowMs;
    windowCount_ = 0;
    lastEscalationMs_ = 0;
    escalated_ = false;
    escalations_ = 0;
    lastTopUpMs_ = 0;
    toppedUp_ = false;
    reprimes_ = 0;
    // The current underrun total is the baseline, so earlier underruns are never counted.
    seenUnderruns_ = ctx.counters.underruns.load(std::memory_order_relaxed);
    audible_ = 0;
    burstWindowStartMs_ = nowMs;
    burstWindowUnderruns_ = seenUnderruns_;
    burstCount_ = 0;
    lastPacketMs_ = 0;
    packetSeen_ = false;
    // The release store makes the target visible to the render thread's priming check.
    ctx.ringTarget.store(target_, std::memory_order_release);
}

void RingTargetControl::topUp(std::int64_t nowMs) {
    const std::uint64_t have = ring_->fill();
    if (have >= target_) return;
    // For example, a fill of 300 against a target of 1152 adds 852 frames of silence.
    ring_->writeSilence(static_cast<std::uint32_t>(target_ - have));
    ++reprimes_;
    lastTopUpMs_ = nowMs;
    toppedUp_ = true;
}

std::uint32_t RingTargetControl::onStatisticsBlock(std::int64_t nowMs, bool outputSilent) {
    const std::uint32_t total = ctx_->counters.underruns.load(std::memory_order_relaxed);
    // The unsigned difference stays correct even if the counter wraps.
    const std::uint32_t fresh = total - seenUnderruns_;
    seenUnderruns_ = total;
    if (nowMs - windowStartMs_ >= 10000) {
        windowStartMs_ = nowMs;
        windowCount_ = 0;
    }
    // During silent output the baseline still advances, so those underruns are dropped rather than
    // counted later.
    if (fresh == 0 || outputSilent) return 0;
    audible_ += fresh;
    windowCount_ += fresh;
    // Two audible underruns within one 10 s window raise the target, at most once every 5 s. At
    // 48000 Hz and p = 10 that means 1152, then 1536, then 1920, the maximum.
    if (windowCount_ >= 2 && target_ < maximum_ && (!escalated_ || nowMs - lastEscalationMs_ > 4999)) {
        target_ = std::min(target_ + step_, maximum_);
        windowCount_ = 0;
        escalated_ = true;
        lastEscalationMs_ = nowMs;
        ++escalations_;
        ctx_->ringTarget.store(target_, std::memory_order_release);
        // The top-up makes the larger target take effect now instead of waiting for the ring to
        // grow on its own.
        topUp(nowMs);
    }
    return fresh;
}

void RingTargetControl::onCapturePass(std::int64_t nowMs) {
    // burstCount_ holds the underruns of the last full window of at least 1 s.
    if (nowMs - burstWindowStartMs_ >= 1000) {
        const std::uint32_t total = ctx_->counters.underruns.load(std::memory_order_relaxed);
        burstCount_ = total - burstWindowUnderruns_;
        burstWindowUnderruns_ = total;
        burstWindowStartMs_ = nowMs;
    }
    // Re-primes only for 3 or more underruns in that window with the ring under a quarter of the
    // target. Packets must still be arriving (the last one under 200 ms ago), and at least 5 s
    // must have passed since the previous top-up.
    if (burstCount_ >= 3 && ring_->fill() < target_ / 4 && packetSeen_ && nowMs - lastPacketMs_ < 200 &&
        (!toppedUp_ || nowMs - lastTopUpMs_ > 5000)) {
        topUp(nowMs);
        // Clearing the count keeps the same window from triggering a second top-up.
        burstCount_ = 0;
    }
}

void RingTargetControl::onPacket(std::int64_t nowMs) {
    // A gap of more than 300 ms between packets re-primes the ring; the very first packet never
    // does.
    if (packetSeen_ && nowMs - lastPacketMs_ > 300) {
        topUp(nowMs);
        // Underruns while nothing was captured are the gap's, not audible ones.
        seenUnderruns_ = ctx_->counters.underruns.load(std::memory_order_relaxed);
    }
    lastPacketMs_ = nowMs;
    packetSeen_ = true;
}

