// The loopback-mode session: measures what the default output plays and
// regulates through the other applications' session volumes, since a
// loopback capture cannot change the audio itself.
#include "engine/loopback_session.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "dsp/dsp_engine.h"
#include "dsp/level_statistics.h"
#include "engine/audio_engine.h"
#include "engine/device_change_notifier.h"
#include "outputs/output_choice.h"
#include "engine/sample_format.h"
#include "engine/session_volume_regulator.h"
#include "platform/audio_codes.h"
#include "platform/audio_policy.h"
#include "platform/audioclient.h"
#include "platform/mmdevice.h"
#include "platform/time.h"

namespace Sonvari {

// Maps the optional form-factor index to a name from the table: an empty value gives "unknown", an
// index inside the table its name (3 gives "Headphones"), any larger index its number as text (42
// gives "42").
QString formFactorName(std::optional<std::uint32_t> formFactor) {
    static const char* const kNames[] = {"RemoteNetworkDevice",       "Speakers", "LineLevel", "Headphones",
                                         "Microphone",                "Headset",  "Handset",   "UnknownDigitalPassthrough",
                                         "SPDIF",                     "DigitalAudioDisplayDevice", "UnknownFormFactor"};
    if (!formFactor) return QStringLiteral("unknown");
    if (*formFactor < std::size(kNames)) return QString::fromLatin1(kNames[*formFactor]);
    return QString::number(*formFactor);
}

// Starting guess before any volume steps are observed: every form factor starts as post-master
// except "Headphones" and "Headset".
bool initialPostMaster(const QString& name) {
    return name != QLatin1String("Headphones") && name != QLatin1String("Headset");
}

QString LoopbackModeState::description() const {
    // The last arg call fills %3 and %4 together, with the form factor first and the device name
    // second.
    return QStringLiteral("postMaster=%1 samples=%2 formFactor='%3' device='%4'")
        .arg(postMaster ? QStringLiteral("YES") : QStringLiteral("no"))
        .arg(pairCount)
        .arg(formFactorName, deviceName);
}

// Learns whether the loopback level follows the master volume by pairing master-volume steps with
// the level steps they cause; returns true only when postMaster flipped.
bool LoopbackModeState::observe(float level, float masterDb, std::int64_t nowMs) {
    const bool before = postMaster;
    // A reading below -55 forgets the previous reading, so quiet passages never form a pair and
    // the next step is measured from the next audible reading.
    if (level < -55.0f) {
        havePrevious = false;
        return false;
    }
    // A pair counts only when the master moved by at least 3 dB and the previous reading is less
    // than 2000 ms old, so slow drifts and stale steps are ignored.
    if (havePrevious && std::fabs(masterDb - previousMasterDb) >= 3.0f && nowMs - previousTimeMs < 2000) {
        const Pair pair{masterDb - previousMasterDb, level - previousLevel};
        // With the window full, the oldest pair is shifted out and the new one goes into the last
        // slot.
        if (pairCount == kMaxPairs) {
            std::copy(pairs + 1, pairs + kMaxPairs, pairs);
            pairs[kMaxPairs - 1] = pair;
        } else {
            pairs[pairCount++] = pair;
        }
        if (pairCount >= 2) {
            float sum = 0.0f;
            int used = 0;
            for (int i = 0; i < pairCount; ++i) {
                if (std::fabs(pairs[i].volumeStepDb) < 1.0f) continue;
                sum += pairs[i].levelStepDb / pairs[i].volumeStepDb;
                ++used;
            }
            // The average ratio decides with a dead band: above 0.6 sets post-master, below 0.3
            // clears it, and anything between keeps the current answer. Example: master -10 to -16
            // dB (step -6) with the level falling 6 dB gives a ratio of 1.0, so post-master.
            if (used >= 2) {
                const float average = sum / static_cast<float>(used);
                if (average > 0.6f)
                    postMaster = true;
                else if (average < 0.3f)
                    postMaster = false;
            }
        }
    }
    // Every audible reading becomes the new previous one, whether or not it formed a pair.
    previousMasterDb = masterDb;
    previousLevel = level;
    previousTimeMs = nowMs;
    havePrevious = true;
    return postMaster != before;
}

// Below -42 LUFS nothing is attenuated. Otherwise only the negative part of the chain gain is
// used, floored at -16: a gain of +5 gives 0, -8 gives -8, and -20 gives -16.
float loopbackAttenuationDb(float chainGainDb, float readingLufs) {
    if (readingLufs < -42.0f) return 0.0f;
    return std::clamp(std::min(chainGainDb, 0.0f), -16.0f, 0.0f);
}

float loopbackCruiseTarget(float target, float referenceLufs, float modeOffsetDb) {
    // The reference plus the mode offset is held within -28..-16 LUFS, and the target moves toward
    // it by at most 0.25 dB per call. Example: target -23 with reference -18 and offset 0 gives
    // -22.75.
    const float x = std::clamp(referenceLufs + modeOffsetDb, -28.0f, -16.0f);
    return target + std::clamp(x - target, -0.25f, 0.25f);
}

namespace {

// Back to the state of a new tracker, keeping the window's storage.
void resetTracker(ReferenceLevelTracker& t) {
    t.window.clear();
    t.lastReadingMs = 0;
    t.established = false;
    t.referenceLufs = 0.0f;
    t.referenceSetMs = 0;
    t.lastSwitchMs = 0;
    t.loudStreak = 0;
    t.bigCount = 0;
    t.bigSign = 0;
    t.midCount = 0;
    t.midSign = 0;
    t.pendingReadings = 0;
}

// Milliseconds of host tick count, the clock used for the tracker's reading times and for observe.
std::int64_t nowMs() { return static_cast<std::int64_t>(GetTickCount64()); }

struct DeviceText {
    // These defaults stay in the log text when a property cannot be read.
    QString friendlyName = QStringLiteral("unknown");
    QString formFactor = QStringLiteral("unknown");
};

// Each property is read independently, so a missing friendly name does not stop the form factor
// from being read. PropVariantClear between the reads frees the string before the variant is
// reused.
DeviceText readDeviceText(IMMDevice* device) {
    DeviceText text;
    sv::ComPtr<IPropertyStore> store;
    if (!device || FAILED(device->OpenPropertyStore(STGM_READ, store.GetAddressOf()))) return text;
    PROPVARIANT v;
    PropVariantInit(&v);
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &v)) && v.vt == VT_LPWSTR && v.pwszVal)
        text.friendlyName = QString::fromStdU16String(std::u16string(v.pwszVal));
    PropVariantClear(&v);
    if (SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_FormFactor, &v)) && v.vt == VT_UI4)
        text.formFactor = formFactorName(v.ulVal);
    PropVariantClear(&v);
    return text;
}

// Applies one linear gain to the first n samples of both channels; n must not exceed either
// vector's size.
void scale(std::vector<float>& left, std::vector<float>& right, std::size_t n, float gain) {
    for (std::size_t i = 0; i < n; ++i) {
        left[i] *= gain;
        right[i] *= gain;
    }
}

}  // namespace

// Returns false when setup fails, when the cable endpoint appears, or when the default endpoint
// changes. Returns true once the loop ends because running was cleared or a capture call failed.
// sessionStarted turns true only after the stream has started.
bool AudioEngine::runLoopbackMode(DspEngine& chain, bool& sessionStarted) {
    sessionStarted = false;
    // Clears the chain's ceiling state and puts the limiter back at the configured ceiling, so no
    // ceiling from an earlier session stays in force here.
    chain.ceilingLufs = 1.0f;
    chain.ceilingTimerMs = 0.0f;
    chain.ceilingEngaged = false;
    chain.ceilingOffsetDb = 0.0f;
    if (chain.limiter) chain.limiter->thresholdDb = chain.config.ceilingDb;

    sv::ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator)))) {
        hasError.store(true, std::memory_order_release);
        QMutexLocker lock(&meterMutex);
        lastError = QStringLiteral("Audio enumerator not available");
        emit engineError(lastError);
        return false;
    }

    // The flag is cleared before the notifier exists, so a stale change cannot end the new session
    // at once. A failed registration is tolerated: the notifier is then only released, not
    // unregistered.
    defaultChanged.store(false, std::memory_order_release);
    DeviceChangeNotifier* notifier = new DeviceChangeNotifier(&defaultChanged, nullptr);
    const bool registered = SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(notifier));

    sv::ComPtr<IMMDevice> device;
    sv::ComPtr<IAudioEndpointVolume> endpointVolume;
    sv::ComPtr<IAudioClient> audioClient;
    sv::ComPtr<IAudioCaptureClient> captureClient;
    std::unique_ptr<SessionVolumeRegulator> regulator;
    bool streamStarted = false;

    // Releases in the order the session took things, the session volumes last.
    auto releaseEverything = [&] {
        // Can run more than once: notifier is set to null, streamStarted is cleared, and resetting
        // an empty pointer does nothing.
        if (notifier) {
            if (registered) enumerator->UnregisterEndpointNotificationCallback(notifier);
            notifier->Release();
            notifier = nullptr;
        }
        if (audioClient && streamStarted) audioClient->Stop();
        streamStarted = false;
        captureClient.Reset();
        endpointVolume.Reset();
        audioClient.Reset();
        device.Reset();
        enumerator.Reset();
        regulator.reset();
    };

    // The capture follows the console default render endpoint; a later change of default ends the
    // session through defaultChanged.
    if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.GetAddressOf())) || !device) {
        releaseEverything();
        reportEngineError(
            tr("No audio output device found. Connect speakers or headphones and Sonvari will auto-connect."));
        return false;
    }

    std::u16string endpointId;
    {
        // The id string is freed even when GetId fails.
        LPWSTR id = nullptr;
        if (SUCCEEDED(device->GetId(&id)) && id) endpointId = id;
        CoTaskMemFree(id);
    }

    sv::ComPtr<IAudioSessionManager2> sessionManager;
    // Without a session manager the regulator gets a null pointer, and the meter then never
    // reports applying.
    if (FAILED(device->Activate(IID_IAudioSessionManager2, CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(sessionManager.GetAddressOf()))))
        sessionManager.Reset();
    regulator = std::make_unique<SessionVolumeRegulator>(sessionManager.Get(), endpointId);
    sessionManager.Reset();

    // Without endpoint volume the master stays at scalar 1.0 and 0 dB for the whole session.
    if (FAILED(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(endpointVolume.GetAddressOf()))))
        endpointVolume.Reset();

    HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void**>(audioClient.GetAddressOf()));
    if (FAILED(hr) || !audioClient) {
        releaseEverything();
        reportSetupFailure("loopback-activate", FAILED(hr) ? hr : E_FAIL, endpointId);
        return false;
    }

    WAVEFORMATEX* mix = nullptr;
    if (FAILED(audioClient->GetMixFormat(&mix)) || !mix) {
        releaseEverything();
        reportEngineError(tr("Could not read audio format from the device. Check that your audio driver is up to date."));
        return false;
    }
    const int sampleRate = static_cast<int>(mix->nSamplesPerSec);
    // At least one channel is assumed; the chain gets at most two, and readStereo reduces the
    // captured frames to left and right.
    const int channels = std::max<int>(1, mix->nChannels);
    const int bits = mix->wBitsPerSample;
    const std::optional<SampleKind> readable = sampleKindOf(*mix);
    // An unreadable format must free mix here; the earlier failure path had none to free.
    if (!readable) {
        CoTaskMemFree(mix);
        releaseEverything();
        reportEngineError(tr("Could not read audio format from the device. Check that your audio driver is up to date."));
        return false;
    }
    const SampleKind sampleKind = *readable;
    chain.setFormat(sampleRate, std::min(channels, 2));

    const DeviceText text = readDeviceText(device.Get());
    const QString description =
        QStringLiteral("device='%1' formFactor=%2 sampleRate=%3 channels=%4 bits=%5 isFloat=%6 app=%7")
            .arg(text.friendlyName, text.formFactor)
            .arg(sampleRate)
            .arg(channels)
            .arg(bits)
            .arg(sampleKind == SampleKind::Float32 ? QStringLiteral("yes") : QStringLiteral("no"),
                 QCoreApplication::applicationVersion());

    LoopbackModeState state;
    state.formFactorName = text.formFactor;
    state.deviceName = text.friendlyName;
    state.postMaster = initialPostMaster(state.formFactorName);
    postMaster.store(state.postMaster, std::memory_order_release);
    emit loopbackModeChanged(state.postMaster, QStringLiteral("initial-heuristic %1").arg(state.description()));

    // 200000 is in 100-ns units, a 20 ms buffer. The loopback flag captures what the render
    // endpoint plays. mix is freed whether Initialize succeeded or not.
    hr = audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 200000, 0, mix, nullptr);
    CoTaskMemFree(mix);
    mix = nullptr;
    if (FAILED(hr)) {
        releaseEverything();
        reportSetupFailure("loopback-init", hr, endpointId);
        return false;
    }

    if (FAILED(audioClient->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(captureClient.GetAddressOf()))) ||
        !captureClient) {
        releaseEverything();
        reportEngineError(
            tr("Audio capture not available. Windows Audio service may need a restart \u2014 Sonvari will retry."));
        return false;
    }

    hr = audioClient->Start();
    if (FAILED(hr)) {
        releaseEverything();
        reportSetupFailure("loopback-start", hr, endpointId);
        return false;
    }
    streamStarted = true;

    // Packets never exceed the stream's buffer; sized once so that the loop
    // only resizes within the capacity.
    UINT32 bufferFrames = 0;
    audioClient->GetBufferSize(&bufferFrames);
    std::vector<float> left, right;
    // Reserves the larger of the stream buffer and 0.2 s of audio (9600 frames at 48000 Hz), so
    // the resizes in the loop stay within capacity.
    left.reserve(std::max<UINT32>(bufferFrames, static_cast<UINT32>(sampleRate) / 5));
    right.reserve(left.capacity());

    ReferenceLevelTracker tracker;
    tracker.window.reserve(ReferenceLevelTracker::windowLength + 1);

    sessionStarted = true;
    active.store(true, std::memory_order_release);
    hasError.store(false, std::memory_order_release);
    emit engineStarted();
    emit endpointBound(description);

    float target = targetLufs.load(std::memory_order_acquire);
    float reading = -100.0f;
    float smoothedLufs = -100.0f;
    float appliedDb = 0.0f;
    float smoothedAppliedDb = 0.0f;
    float masterScalar = 1.0f;
    float masterDb = 0.0f;
    bool firstPass = true;
    bool previousEnabled = true;
    float trackerMasterDb = 0.0f;
    std::int64_t framesSinceReading = 0;
    int silentPasses = 0;
    int passCount = 0;
    float peakLeft = 0.0f;
    float peakRight = 0.0f;
    // Readings are spaced by captured audio, not wall time: 48000 Hz gives one reading per 4800
    // frames.
    const std::int64_t framesPerReading = std::max(1, sampleRate / 10);

    // Used by the gain decay paths, which change appliedDb outside takeReading.
    auto publishGain = [&] {
        QMutexLocker lock(&meterMutex);
        meterSnapshot.gainDb = appliedDb;
        meterSnapshot.applying = appliedDb < -0.1f && regulator->hasSessionManager();
    };

    // frames is only the packet that completed the reading, so the peaks cover that packet alone.
    auto takeReading = [&](std::size_t frames) {
        reading = std::max(-100.0f, chain.meter ? chain.meter->shortTermLufs : -100.0f);
        const float chainGainDb = chain.gainDb;
        const float limiterDb = chain.limiter ? chain.limiter->gainReductionDb : 0.0f;
        const std::int64_t now = nowMs();
        tracker.update(reading, now);
        // A tracker whose last reading is more than 20 s old is started afresh.
        if ((tracker.established || !tracker.window.empty()) && tracker.lastReadingMs != 0 &&
            now - tracker.lastReadingMs > 20000)
            resetTracker(tracker);

        // With a reference, the target drifts toward it by at most 0.25 dB per reading. Without
        // one, the target returns to the user's value at once.
        if (tracker.established) {
            target = loopbackCruiseTarget(target, tracker.referenceLufs, modeOffsetDb.load(std::memory_order_acquire));
            cruiseOn.exchange(true, std::memory_order_acq_rel);
            cruiseLufs.exchange(target, std::memory_order_acq_rel);
        } else {
            target = targetLufs.load(std::memory_order_acquire);
            cruiseOn.exchange(false, std::memory_order_acq_rel);
            cruiseLufs.exchange(-100.0f, std::memory_order_acq_rel);
        }

        // When post-master, the master attenuation (up to 40 dB) is subtracted before correlation:
        // a reading of -30 with a master of -20 dB gives a level of -50.
        const float level = reading - (state.postMaster ? std::min(-masterDb, 40.0f) : 0.0f);
        state.observe(level, masterDb, now);
        if (state.postMaster != postMaster.load(std::memory_order_acquire)) {
            postMaster.store(state.postMaster, std::memory_order_release);
            emit loopbackModeChanged(state.postMaster,
                                     QStringLiteral("correlation-update %1").arg(state.description()));
        }

        peakLeft = 0.0f;
        peakRight = 0.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            peakLeft = std::max(peakLeft, std::fabs(left[i]));
            peakRight = std::max(peakRight, std::fabs(right[i]));
        }
        // Smoothing per reading: the displayed loudness moves 30 % toward the reading, the
        // smoothed attenuation 65 % toward the applied one.
        smoothedLufs += (reading - smoothedLufs) * 0.3f;
        appliedDb = loopbackAttenuationDb(chainGainDb, reading);
        if (regulator->hasSessionManager()) regulator->apply(appliedDb);
        smoothedAppliedDb += (appliedDb - smoothedAppliedDb) * 0.65f;

        QMutexLocker lock(&meterMutex);
        meterSnapshot.lufsI = smoothedLufs;
        meterSnapshot.lufsM = reading;
        meterSnapshot.peakLeft = peakLeft;
        meterSnapshot.peakRight = peakRight;
        meterSnapshot.gainDb = appliedDb;
        meterSnapshot.limiterReductionDb = limiterDb;
        meterSnapshot.valid = true;
        meterSnapshot.master = masterScalar;
        meterSnapshot.masterDb = masterDb;
        meterSnapshot.applying = appliedDb < -0.1f && regulator->hasSessionManager();
    };

    // Each pass sleeps 10 ms and then drains every pending packet.
    while (running.load(std::memory_order_acquire)) {
        chain.config.targetLufs = target;
        const bool enabledNow = enabled.load(std::memory_order_acquire);

        if (endpointVolume) {
            float scalar = 1.0f, db = 0.0f;
            if (SUCCEEDED(endpointVolume->GetMasterVolumeLevelScalar(&scalar))) masterScalar = scalar;
            if (SUCCEEDED(endpointVolume->GetMasterVolumeLevel(&db))) masterDb = db;
        }
        if (firstPass) {
            trackerMasterDb = masterDb;
            firstPass = false;
        } else if (std::fabs(masterDb - trackerMasterDb) >= 5.0f) {
            resetTracker(tracker);
            trackerMasterDb = masterDb;
        }

        // Acts only on the enabled-to-disabled edge, so session volumes are restored once, not on
        // every disabled pass.
        if (previousEnabled && !enabledNow) {
            regulator->restore();
            appliedDb = 0.0f;
            smoothedAppliedDb = 0.0f;
            QMutexLocker lock(&meterMutex);
            meterSnapshot.gainDb = 0.0f;
            meterSnapshot.applying = false;
        }

        Sleep(10);

        // Checks for a cable endpoint every 500 passes, at least 5 s given the 10 ms sleep.
        if (++passCount >= 500) {
            passCount = 0;
            if (cableAllowed.load(std::memory_order_acquire) && hasCableEndpoint(enumerator.Get())) {
                emit cableModeChanged(false, QStringLiteral("VB-CABLE detected while running loopback \u2014 "
                                                            "switching to cable mode"));
                regulator->restore();
                releaseEverything();
                return false;
            }
        }

        // The flag is cleared only after releaseEverything has unregistered the notifier, so it
        // cannot be set again in between.
        if (defaultChanged.load(std::memory_order_acquire)) {
            releaseEverything();
            defaultChanged.store(false, std::memory_order_release);
            return false;
        }

        UINT32 packetFrames = 0;
        // A failure here leaves the loop for the normal cleanup, which returns true.
        if (FAILED(captureClient->GetNextPacketSize(&packetFrames))) break;
        // Updated after the early exits, so the disable edge above is still seen on the pass that
        // follows them.
        previousEnabled = enabledNow;
        bool audioThisPass = false;

        while (packetFrames > 0) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            if (FAILED(captureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) break;
            // When disabled, packets are still taken and released but not processed, which keeps
            // the capture stream from backing up.
            if (frames > 0 && enabledNow) {
                left.resize(frames);
                right.resize(frames);
                const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
                if (silent || !data) {
                    std::fill(left.begin(), left.end(), 0.0f);
                    std::fill(right.begin(), right.end(), 0.0f);
                } else {
                    readStereo(data, frames, channels, sampleKind, left.data(), right.data());
                    audioThisPass = true;
                }
                // A silent packet with no audio earlier in the pass skips the RMS test and
                // scaling. An RMS below 0.0005 (about -66 dBFS) marks the pass silent even when an
                // earlier packet had audio.
                if (!(silent && !audioThisPass)) {
                    double sum = 0.0;
                    for (UINT32 i = 0; i < frames; ++i)
                        sum += static_cast<double>(left[i]) * left[i] + static_cast<double>(right[i]) * right[i];
                    const double rms = std::sqrt(sum / (2.0 * frames));
                    if (rms < 0.0005) {
                        audioThisPass = false;
                    } else {
                        // Undoes up to 12 dB of master attenuation before metering: a master of -6
                        // dB gives a gain of about 2.0.
                        if (state.postMaster && masterDb < -0.5f)
                            scale(left, right, frames, std::pow(10.0f, std::min(-masterDb, 12.0f) / 20.0f));
                        // Undoes 75 % of the session-volume attenuation, capped at 16 dB: a
                        // smoothed -8 dB gives +6 dB, a gain of about 2.0.
                        if (smoothedAppliedDb < -0.1f)
                            scale(left, right, frames,
                                  std::pow(10.0f, std::min(-0.75f * smoothedAppliedDb, 16.0f) / 20.0f));
                    }
                }
                float* buffers[2] = {left.data(), right.data()};
                chain.process(buffers, static_cast<std::int32_t>(frames));
                chain.config.targetLufs = target;
                framesSinceReading += frames;
                // The counter goes back to zero rather than carrying the surplus: with 480-frame
                // packets and 4800 frames per reading, every tenth packet takes a reading.
                if (framesSinceReading >= framesPerReading) {
                    takeReading(frames);
                    framesSinceReading = 0;
                }
            }
            // Every buffer taken is released, including empty and disabled ones.
            captureClient->ReleaseBuffer(frames);
            if (FAILED(captureClient->GetNextPacketSize(&packetFrames))) break;
        }

        // While the reading stays below -50 LUFS, attenuation relaxes by 0.06 dB per pass; -8 dB
        // reaches 0 after 134 passes.
        if (reading < -50.0f && appliedDb < -0.05f) {
            appliedDb = std::min(appliedDb + 0.06f, 0.0f);
            smoothedAppliedDb = appliedDb;
            regulator->apply(appliedDb);
            publishGain();
        }

        if (audioThisPass) {
            silentPasses = 0;
        } else if (++silentPasses > 100) {
            // The meters are cleared only once per silence, while the smoothed loudness is still
            // above -90.
            if (smoothedLufs > -90.0f) {
                smoothedLufs = -100.0f;
                QMutexLocker lock(&meterMutex);
                meterSnapshot.lufsI = -100.0f;
                meterSnapshot.lufsM = -100.0f;
                meterSnapshot.peakLeft = 0.0f;
                meterSnapshot.peakRight = 0.0f;
            }
            if ((tracker.established || !tracker.window.empty()) && tracker.lastReadingMs != 0 &&
                nowMs() - tracker.lastReadingMs > 20000) {
                const bool hadReference = tracker.established;
                resetTracker(tracker);
                // The cruise flags are cleared only when a reference existed, since they were set
                // only then.
                if (hadReference) {
                    cruiseOn.exchange(false, std::memory_order_acq_rel);
                    cruiseLufs.exchange(-100.0f, std::memory_order_acq_rel);
                }
            }
            // This relaxation adds to the one above when both conditions hold, giving 0.09 dB in
            // one pass.
            if (appliedDb < -0.05f) {
                appliedDb = std::min(appliedDb + 0.03f, 0.0f);
                smoothedAppliedDb = appliedDb;
                regulator->apply(appliedDb);
                publishGain();
            }
        }
    }

    // On a normal exit the session volumes are restored before everything is released.
    active.store(false, std::memory_order_release);
    regulator->restore();
    releaseEverything();
    return true;
}

}  // namespace Sonvari
