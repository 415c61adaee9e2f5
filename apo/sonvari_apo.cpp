/*
 * Implements the audio processing object that runs the loudness chain inside the audio engine.
 * Initialize finds the model folder, connects to the shared block and starts a polling thread.
 * LockForProcess then builds the DSP engine from the current settings, and APOProcess runs it on
 * each buffer. The polling thread copies valid settings from the shared block into atomics and
 * bumps settingsGeneration, and the real-time thread applies them at its next processed buffer.
 * Meters flow the other way: publish writes them into the shared block, and the rtInView flag
 * keeps closeIpc from unmapping the block under it.
 */
#include "apo/sonvari_apo.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "apo/model_directory.h"
#include "sonvari_version.h"
#include "platform/process.h"
#include "platform/time.h"

// A function-local static exists before first use, whatever order the files' globals are built in.
// Each SonvariAPO adds one in its constructor and removes it in its destructor.
std::atomic<long>& sonvariApoModuleLocks() {
    static std::atomic<long> locks{0};
    return locks;
}

namespace {

// With 480-frame buffers, publishFrames reaches 4800 after ten processed calls. The counter then
// restarts at zero, so frames beyond 4800 are not carried over.
constexpr std::uint32_t kPublishEveryFrames = 4800;
// Caps how long the polling thread waits for the settings mutex before reading anyway.
constexpr DWORD kMutexWaitMs = 2000;
// Pause between connection attempts, and after a block with the wrong magic.
constexpr DWORD kRetryMs = 2000;
// Pause between checks of the sequence word.
constexpr DWORD kPollMs = 100;
// Planar buffer length used when the connection announces a maximum frame count of zero.
constexpr std::uint32_t kDefaultBufferFrames = 4096;

// Settings mode 1 maps to light and 3 to strong. Every other value, including the default 0 and
// any out-of-range number, maps to normal, so mode needs no range check.
std::int32_t engineModeOf(std::int32_t settingsMode) {
    return settingsMode == 1 ? Sonvari::kModeLight : settingsMode == 3 ? Sonvari::kModeStrong : Sonvari::kModeNormal;
}

// Settings come from a block any process of the user can write, into a module
// that runs inside the system's audio service: only sane values are taken.
bool settingsValid(const SharedMemory::SettingsBlock& s) {
    // Attack and release must be strictly positive. The bounds themselves are accepted, so a
    // target of 0 or a boost of 40 passes. The enabled flag and mode are not checked here.
    auto finite = [](float v) { return std::isfinite(v); };
    return finite(s.target) && finite(s.maxBoostDb) && finite(s.limiterAttackSec) && finite(s.limiterReleaseSec) &&
           s.target >= -60.0f && s.target <= 0.0f && s.maxBoostDb >= 0.0f && s.maxBoostDb <= 40.0f &&
           s.limiterAttackSec > 0.0f && s.limiterAttackSec <= 10.0f && s.limiterReleaseSec > 0.0f &&
           s.limiterReleaseSec <= 10.0f;
}

// to_chars does not depend on the C locale, so -23.0f always becomes "-23.000000". Even the
// largest float in fixed form fits in 64 characters.
std::string formatFixed6(float v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

// Serialises the size check, the rotation and the append between threads of the same process, such
// as the polling thread and the engine's calls.
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

const char* SonvariAPO::modeName(std::int32_t settingsMode) {
    switch (engineModeOf(settingsMode)) {
        case Sonvari::kModeLight: return "Light (Musik)";
        case Sonvari::kModeStrong: return "Strong (Gaming)";
        default: return "Normal (Standard)";
    }
}

// The whole line is built before the lock is taken. The file is opened and closed for every line,
// so no handle stays open between calls.
void SonvariAPO::apoLog(const std::string& message) {
    const std::string path = apoLogPath();
    if (path.empty()) return;
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char line[512];
    int n = std::snprintf(line, sizeof line, "[%04d-%02d-%02d %02d:%02d:%02d] APO: ", t.wYear, t.wMonth, t.wDay,
                          t.wHour, t.wMinute, t.wSecond);
    if (n < 0) return;
    // A message that does not fit is cut, keeping the line end.
    std::size_t room = sizeof line - static_cast<std::size_t>(n) - 3;
    std::size_t take = std::min(room, message.size());
    std::memcpy(line + n, message.data(), take);
    n += static_cast<int>(take);
    line[n++] = '\r';
    line[n++] = '\n';

    std::lock_guard lock(logMutex());
    // The log is capped: a file above 1 MiB becomes ".old" (replacing the older
    // one) before the next line, so a long-running service never fills the disk.
    if (FILE* probe = std::fopen(path.c_str(), "rb")) {
        std::fseek(probe, 0, SEEK_END);
        // ftell returns -1 on failure, which never triggers a rotation.
        long size = std::ftell(probe);
        std::fclose(probe);
        if (size > 1024L * 1024L) std::rename(path.c_str(), (path + ".old").c_str());
    }
    if (FILE* f = std::fopen(path.c_str(), "ab")) {
        std::fwrite(line, 1, static_cast<std::size_t>(n), f);
        std::fclose(f);
    }
}

// The reference count starts at 1, and that reference belongs to the creator; CreateInstance
// releases it.
SonvariAPO::SonvariAPO() { sonvariApoModuleLocks().fetch_add(1); }

SonvariAPO::~SonvariAPO() {
    // The flag is set before the event, so the polling loop's test and pause both see the stop
    // once the event wakes them.
    stopPolling.store(true);
    if (stopEvent) SetEvent(stopEvent);
    if (pollThread) {
        // The thread's waits end as soon as it is told to stop, so this wait is
        // short; it must end before the handles and the log it uses go away.
        WaitForSingleObject(pollThread, INFINITE);
        CloseHandle(pollThread);
    }
    if (stopEvent) CloseHandle(stopEvent);
    // closeIpc runs only after the thread has ended, so only this thread touches ipc from here on.
    closeIpc();
    engine.reset();
    // The module count drops only after the thread, handles, block and engine are gone.
    sonvariApoModuleLocks().fetch_sub(1);
}

HRESULT SonvariAPO::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // All three interfaces share one reference count. IUnknown is answered with the
    // IAudioProcessingObject pointer, so identity comparisons stay consistent.
    if (riid == IID_IUnknown || riid == IID_IAudioProcessingObject) {
        *ppv = static_cast<IAudioProcessingObject*>(this);
    } else if (riid == IID_IAudioProcessingObjectRT) {
        *ppv = static_cast<IAudioProcessingObjectRT*>(this);
    } else if (riid == IID_IAudioProcessingObjectConfiguration) {
        *ppv = static_cast<IAudioProcessingObjectConfiguration*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG SonvariAPO::AddRef() { return static_cast<ULONG>(refCount.fetch_add(1) + 1); }

ULONG SonvariAPO::Release() {
    long n = refCount.fetch_sub(1) - 1;
    // The destructor is private, so reaching zero here is the only way an object ends.
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

HRESULT SonvariAPO::Reset() {
    // Before LockForProcess there is no engine, and Reset still succeeds.
    if (engine) engine->reset();
    return S_OK;
}

HRESULT SonvariAPO::GetLatency(HNSTIME* time) {
    if (!time) return E_POINTER;
    *time = 106667;
    return S_OK;
}

HRESULT SonvariAPO::GetRegistrationProperties(APO_REG_PROPERTIES** props) {
    if (!props) return E_POINTER;
    // CoTaskMemAlloc lets the caller free the block with CoTaskMemFree. The value-initialising
    // placement new zero-fills it, so the copied strings end in a null as long as they are shorter
    // than their arrays.
    void* block = CoTaskMemAlloc(sizeof(APO_REG_PROPERTIES));
    if (!block) return E_OUTOFMEMORY;
    auto* p = new (block) APO_REG_PROPERTIES{};
    p->clsid = CLSID_SonvariAPO;
    p->Flags = APO_FLAG_INPLACE;
    const std::u16string name = u"Sonvari Loudness Normalizer v2.0";
    const std::u16string copyright = u"Copyright (c) Sonvari";
    std::copy(name.begin(), name.end(), p->szFriendlyName);
    std::copy(copyright.begin(), copyright.end(), p->szCopyrightInfo);
    // The object's major version is the product's; its minor counts its own
    // interface revisions.
    p->u32MajorVersion = SONVARI_VERSION_MAJOR;
    p->u32MinorVersion = 0;
    p->u32MinInputConnections = 1;
    p->u32MaxInputConnections = 1;
    p->u32MinOutputConnections = 1;
    p->u32MaxOutputConnections = 1;
    p->u32MaxInstances = 1;
    p->u32NumAPOInterfaces = 0;
    *props = p;
    return S_OK;
}

// Returns S_OK and hands back requested itself, with one added reference, for 32-bit float. It
// returns S_FALSE with a new float proposal for anything else, and APOERR_FORMAT_NOT_SUPPORTED
// when the format cannot be read or the proposal cannot be built. For example, 16-bit PCM at 48
// kHz in stereo is answered with 32-bit float at 48 kHz in stereo.
HRESULT SonvariAPO::checkFormat(IAudioMediaType* requested, IAudioMediaType** supported) {
    if (!requested || !supported) return E_POINTER;
    UNCOMPRESSEDAUDIOFORMAT f{};
    if (FAILED(requested->GetUncompressedAudioFormat(&f))) {
        *supported = nullptr;
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    // The chain works on 32-bit float only; anything else is answered with the
    // float form of the same rate and channels.
    if (f.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && f.dwBytesPerSampleContainer == 4 &&
        f.dwValidBitsPerSample == 32) {
        requested->AddRef();
        *supported = requested;
        return S_OK;
    }
    UNCOMPRESSEDAUDIOFORMAT floatFormat = f;
    floatFormat.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    floatFormat.dwBytesPerSampleContainer = 4;
    floatFormat.dwValidBitsPerSample = 32;
    if (FAILED(CreateAudioMediaTypeFromUncompressedAudioFormat(&floatFormat, supported))) {
        *supported = nullptr;
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    return S_FALSE;
}

HRESULT SonvariAPO::IsInputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                           IAudioMediaType** supported) {
    HRESULT hr = checkFormat(requested, supported);
    // The opposite side is compared only when the requested format was accepted as it is and an
    // opposite format exists.
    if (hr != S_OK || !opposite) return hr;
    // In place: the output carries the input's format unchanged.
    UNCOMPRESSEDAUDIOFORMAT a{}, b{};
    if (SUCCEEDED(opposite->GetUncompressedAudioFormat(&a)) && SUCCEEDED(requested->GetUncompressedAudioFormat(&b)) &&
        (a.dwSamplesPerFrame != b.dwSamplesPerFrame || a.fFramesPerSecond != b.fFramesPerSecond ||
         a.guidFormatType != b.guidFormatType)) {
        (*supported)->Release();
        opposite->AddRef();
        *supported = opposite;
        return S_FALSE;
    }
    return S_OK;
}

HRESULT SonvariAPO::IsOutputFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                            IAudioMediaType** supported) {
    return IsInputFormatSupported(opposite, requested, supported);
}

HRESULT SonvariAPO::GetInputChannelCount(UINT32* count) {
    if (!count) return E_POINTER;
    *count = static_cast<UINT32>(channelCount);
    return S_OK;
}

// Frames pass through one for one, since processing is in place and never changes the rate.
UINT32 SonvariAPO::CalcInputFrames(UINT32 outputFrames) { return outputFrames; }
UINT32 SonvariAPO::CalcOutputFrames(UINT32 inputFrames) { return inputFrames; }

// The arguments are ignored. A second call reuses the event and thread created by the first one,
// and only clears stopPolling.
HRESULT SonvariAPO::Initialize(UINT32, BYTE*) {
    apoLog("Initialize v2.0 starting");
    modelDirectory = findModelDirectory();
    apoLog((holdsModels(modelDirectory) ? "Model directory (with models): "
                                        : "Model directory (empty/missing, AI will use fallbacks): ") +
           modelDirectory);
    if (connectIpc()) {
        apoLog("SharedMemory opened successfully");
        SharedMemory::SettingsBlock block;
        // Reading here, before the polling thread starts, lets the first LockForProcess use the
        // shared settings rather than the defaults.
        if (readSettingsBlock(&block) && takeSettings(block)) apoLog("Initial settings loaded from IPC");
    } else {
        apoLog("SharedMemory not available \xE2\x80\x94 using defaults (service may not be running)");
    }
    stopPolling.store(false);
    // Manual reset, created unsignalled: once the destructor sets it, the event stays set, so
    // every later wait in pause or readSettingsBlock returns at once.
    if (!stopEvent) stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!pollThread) {
        pollThread = CreateThread(nullptr, 0, &SonvariAPO::pollThreadProc, this, 0, nullptr);
        if (pollThread) {
            SetThreadPriority(pollThread, THREAD_PRIORITY_BELOW_NORMAL);
            apoLog("IPC polling thread started");
        } else {
            apoLog("WARNING: Failed to create IPC polling thread");
        }
    }
    apoLog("Initialize v2.0 complete");
    return S_OK;
}

bool SonvariAPO::openGlobalIpc(bool create) {
    // Only opening is attempted. A create request fails without trying.
    if (create) return false;
    auto candidate = std::make_unique<SharedMemory>(SharedMemory::kGlobalMappingName);
    // The candidate replaces ipc only on success, so a failed attempt leaves the current block
    // untouched.
    if (!candidate->createOrOpen(false)) return false;
    ipc = std::move(candidate);
    return true;
}

bool SonvariAPO::openLocalIpc() {
    auto candidate = std::make_unique<SharedMemory>(SharedMemory::kLocalMappingName);
    if (!candidate->createOrOpen(false)) return false;
    ipc = std::move(candidate);
    return true;
}

bool SonvariAPO::connectIpc() {
    if (!openGlobalIpc(false) && !openLocalIpc()) return false;
    // The real-time thread reads only these two atomics, never ipc, so they are published once ipc
    // holds the new block.
    meterEvent.store(ipc->dataReadyEvent(), std::memory_order_seq_cst);
    meterView.store(ipc->view(), std::memory_order_seq_cst);
    return true;
}

void SonvariAPO::closeIpc() {
    if (!ipc) return;
    // Both sides use sequentially consistent order. publish sets rtInView before it loads
    // meterView, and this code clears meterView before it reads rtInView. Either publish then sees
    // null, or this loop sees it inside and waits.
    meterView.store(nullptr, std::memory_order_seq_cst);
    meterEvent.store(nullptr, std::memory_order_seq_cst);
    // The real-time thread may be writing the meter right now; the view stays
    // mapped until it is out.
    while (rtInView.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    ipc.reset();
}

bool SonvariAPO::readSettingsBlock(SharedMemory::SettingsBlock* out) {
    if (!ipc || !ipc->view()) return false;
    DWORD wait = WAIT_FAILED;
    if (HANDLE m = ipc->settingsMutex()) {
        HANDLE both[2] = {m, stopEvent};
        // With two handles, index 0 is the mutex and index 1 the stop event. A stop therefore
        // returns WAIT_OBJECT_0 + 1, which leaves the mutex unowned.
        wait = stopEvent ? WaitForMultipleObjects(2, both, FALSE, kMutexWaitMs) : WaitForSingleObject(m, kMutexWaitMs);
    }
    std::memcpy(out, reinterpret_cast<const char*>(ipc->view()) + SharedMemory::kSettingsOffset,
                SharedMemory::kSettingsSize);
    // Only these two results mean this thread owns the mutex. An abandoned mutex still passes
    // ownership, so it is released too.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(ipc->settingsMutex());
    return true;
}

bool SonvariAPO::takeSettings(const SharedMemory::SettingsBlock& block) {
    if (!settingsValid(block)) {
        // A bad block is logged once per distinct sequence: sequence 7 polled repeatedly logs
        // once, and a bad sequence 8 logs again. refusedOnce makes even a first bad sequence 0
        // log.
        if (!refusedOnce || lastRefusedSequence != block.sequence) {
            apoLog("Settings refused (out of range or not finite): sequence=" + std::to_string(block.sequence));
            refusedOnce = true;
            lastRefusedSequence = block.sequence;
        }
        return false;
    }
    enabled.store(block.enabled != 0, std::memory_order_relaxed);
    targetLufs.store(block.target, std::memory_order_relaxed);
    maxBoostDb.store(block.maxBoostDb, std::memory_order_relaxed);
    limiterAttackSec.store(block.limiterAttackSec, std::memory_order_relaxed);
    limiterReleaseSec.store(block.limiterReleaseSec, std::memory_order_relaxed);
    mode.store(block.mode, std::memory_order_relaxed);
    // The release increment pairs with the acquire load in applySettingsIfChanged, so a thread
    // that sees the new generation also sees the relaxed stores above.
    settingsGeneration.fetch_add(1, std::memory_order_release);
    return true;
}

bool SonvariAPO::pause(DWORD milliseconds) {
    if (stopPolling.load()) return false;
    if (!stopEvent) {
        Sleep(milliseconds);
        return !stopPolling.load();
    }
    // Only a full timeout counts as a completed pause. A signalled stop event returns false at
    // once.
    return WaitForSingleObject(stopEvent, milliseconds) == WAIT_TIMEOUT && !stopPolling.load();
}

DWORD SonvariAPO::pollThreadProc(void* object) {
    static_cast<SonvariAPO*>(object)->pollIpc();
    return 0;
}

void SonvariAPO::pollIpc() {
    // Each pass connects if needed, checks the magic, then reads and takes the settings only when
    // the sequence word has changed.
    while (!stopPolling.load()) {
        if (!ipc || !ipc->view()) {
            if (!connectIpc()) {
                pause(kRetryMs);
                continue;
            }
            apoLog("SharedMemory reconnected in polling thread");
            // -1 forces the next pass to read the block even if its sequence equals the last one
            // seen before the loss.
            lastSequence = -1;
        }
        // A block whose magic does not match is unmapped, and connecting is retried later.
        if (!ipc->view() || ipc->view()->magic != SharedMemory::kMagic) {
            closeIpc();
            pause(kRetryMs);
            continue;
        }
        const auto* seqWord = reinterpret_cast<const volatile std::int32_t*>(
            reinterpret_cast<const char*>(ipc->view()) + SharedMemory::kSequenceOffset);
        // The volatile read fetches the word from the mapping on every pass rather than reusing an
        // earlier value.
        const std::int32_t sequence = *seqWord;
        if (sequence == lastSequence) {
            pause(kPollMs);
            continue;
        }
        // The sequence is recorded before the read, so a refused block is not read again until the
        // sequence changes.
        lastSequence = sequence;
        SharedMemory::SettingsBlock block;
        if (readSettingsBlock(&block) && takeSettings(block)) {
            apoLog("Settings updated: target=" + formatFixed6(block.target) + " LUFS, enabled=" +
                   std::to_string(block.enabled) + ", mode=" + modeName(block.mode));
        }
        pause(kPollMs);
    }
}

void SonvariAPO::ensureChannelBuffers(std::uint32_t frames) {
    // Buffers only ever grow, so a later smaller lock keeps the larger allocation.
    if (channelBuffers.size() != static_cast<std::size_t>(channelCount)) {
        channelBuffers.resize(static_cast<std::size_t>(channelCount));
        channelPointers.resize(static_cast<std::size_t>(channelCount));
    }
    for (std::size_t c = 0; c < channelBuffers.size(); ++c) {
        if (channelBuffers[c].size() < frames) channelBuffers[c].resize(frames, 0.0f);
        // Pointers are refreshed every time because a resize may move a buffer's data.
        channelPointers[c] = channelBuffers[c].data();
    }
    bufferFrames = frames;
    // After the growth every buffer holds at least frames samples, so bufferFrames ends equal to
    // frames.
    for (auto& b : channelBuffers) bufferFrames = std::min<std::uint32_t>(bufferFrames, static_cast<std::uint32_t>(b.size()));
}

HRESULT SonvariAPO::LockForProcess(UINT32 inputCount, APO_CONNECTION_DESCRIPTOR** inputs, UINT32,
                                   APO_CONNECTION_DESCRIPTOR**) {
    // Only the first input connection is used.
    if (inputCount == 0 || !inputs || !inputs[0]) return E_INVALIDARG;
    UNCOMPRESSEDAUDIOFORMAT f{};
    // An unreadable format still succeeds but builds no engine. An engine from an earlier lock
    // stays; with none, APOProcess passes audio through.
    if (!inputs[0]->pFormat || FAILED(inputs[0]->pFormat->GetUncompressedAudioFormat(&f))) return S_OK;
    // The rate is truncated to whole frames per second.
    const auto sampleRate = static_cast<std::int32_t>(f.fFramesPerSecond);
    // The channel count is the frame's sample count; a channel mask can disagree.
    const auto channels = static_cast<std::int32_t>(f.dwSamplesPerFrame ? f.dwSamplesPerFrame : 2);

    Sonvari::DspEngineConfig config;
    config.sampleRate = sampleRate;
    config.channels = channels;
    config.targetLufs = targetLufs.load();
    // The ceiling and guard are fixed values and do not come from the shared settings.
    config.ceilingDb = -1.0f;
    config.maxBoostDb = maxBoostDb.load();
    config.limiterAttackSec = limiterAttackSec.load();
    config.limiterReleaseSec = limiterReleaseSec.load();
    config.enabled = enabled.load();
    config.guardEnabled = false;
    engine = std::make_unique<Sonvari::DspEngine>(config);
    channelCount = channels;
    const std::int32_t engineMode = engineModeOf(mode.load());
    engine->mode = engineMode;
    engine->setMode(engineMode, true);
    engine->ai.loadModels(nativeModelDirectory(modelDirectory));
    engine->aiEnabled = true;
    // Records the generation these settings came from, so applySettingsIfChanged acts only on
    // later changes.
    appliedGeneration = settingsGeneration.load(std::memory_order_acquire);

    // The real-time call never allocates: the planar buffers hold the largest
    // buffer the connection announced.
    ensureChannelBuffers(inputs[0]->u32MaxFrameCount ? inputs[0]->u32MaxFrameCount : kDefaultBufferFrames);
    publishFrames = 0;

    apoLog((engine->ai.gainPredictor.loaded || engine->ai.classifier.loaded ||
            engine->ai.transientDetector.loaded || engine->ai.filmLoaded) ? "AI models loaded from: " + modelDirectory
                                       : "AI initialized \xE2\x80\x94 no trained .svmodel files found, using rule-based fallbacks");
    apoLog("DSP engine created: " + std::to_string(sampleRate) + "Hz, " + std::to_string(channels) +
           "ch, mode=" + modeName(mode.load()));
    return S_OK;
}

HRESULT SonvariAPO::UnlockForProcess() { return S_OK; }

// Runs on the real-time thread. Only target, boost, enabled and mode reach the running engine;
// attack and release take effect at the next LockForProcess.
void SonvariAPO::applySettingsIfChanged() {
    const std::int32_t gen = settingsGeneration.load(std::memory_order_acquire);
    if (gen == appliedGeneration) return;
    engine->config.targetLufs = targetLufs.load(std::memory_order_relaxed);
    // The boost is clamped to the same 0 to 40 range that settingsValid enforces.
    engine->config.maxBoostDb = std::clamp(maxBoostDb.load(std::memory_order_relaxed), 0.0f, 40.0f);
    engine->config.enabled = enabled.load(std::memory_order_relaxed);
    const std::int32_t engineMode = engineModeOf(mode.load(std::memory_order_relaxed));
    engine->mode = engineMode;
    engine->setMode(engineMode, true);
    appliedGeneration = gen;
}

void SonvariAPO::publish(bool bypass) {
    rtInView.store(1, std::memory_order_seq_cst);
    // Loaded only after rtInView is raised; see closeIpc for why this order matters.
    SharedMemory::Layout* view = meterView.load(std::memory_order_seq_cst);
    if (view) {
        SharedMemory::MeterBlock& m = view->meter;
        // The bypass path never touches engine, so it also works before the first LockForProcess.
        if (bypass) {
            m.lufs = -100.0f;
            m.target = targetLufs.load(std::memory_order_relaxed);
            m.gain = 0.0f;
            m.limiterGainDb = 0.0f;
            m.momentaryLufs = -100.0f;
            m.limiterThresholdDb = -100.0f;
            m.outputLevelDb = -100.0f;
            m.contentClass = 0;
            m.settingsTarget = -23.0f;
        } else {
            m.lufs = std::max(-100.0f, engine->meter->shortTermLufs);
            m.target = engine->config.targetLufs;
            m.gain = engine->gainDb;
            // The reduction is published as a negative gain, so 3 dB of reduction appears as -3.
            m.limiterGainDb = -engine->limiter->gainReductionDb;
            m.momentaryLufs = std::max(-100.0f, engine->meter->maxMomentaryLufs);
            m.limiterThresholdDb = engine->limiter->thresholdDb;
            // For example, a threshold of -1 dB with a 6 dB gain publishes 5.
            m.outputLevelDb = engine->limiter->thresholdDb + engine->gainDb;
            m.contentClass = engine->aiDecision.contentClass;
            m.settingsTarget = targetLufs.load(std::memory_order_relaxed);
        }
        m.masterVolume = 1.0f;
        // The counter is raised after every field is written, and the event follows, so a reader
        // that sees the counter change finds a complete block.
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&m.updateCounter));
        if (HANDLE e = meterEvent.load(std::memory_order_seq_cst)) SetEvent(e);
    }
    rtInView.store(0, std::memory_order_release);
}

void SonvariAPO::APOProcess(UINT32 inputCount, APO_CONNECTION_PROPERTY** inputs, UINT32 outputCount,
                            APO_CONNECTION_PROPERTY** outputs) {
    // Input and output are both read as interleaved 32-bit float with channelCount channels each,
    // as the format negotiation requires.
    if (inputCount == 0 || outputCount == 0 || !inputs || !outputs || !inputs[0] || !outputs[0]) return;
    APO_CONNECTION_PROPERTY* in = inputs[0];
    APO_CONNECTION_PROPERTY* out = outputs[0];
    const std::uint32_t frames = in->u32ValidFrameCount;
    if (frames == 0) return;
    const auto* src = reinterpret_cast<const float*>(in->pBuffer);
    auto* dst = reinterpret_cast<float*>(out->pBuffer);
    // Silent buffers feed zeros to the engine, so it still runs and its meters decay.
    const bool silent = in->u32BufferFlags == BUFFER_SILENT;
    const std::size_t channels = static_cast<std::size_t>(channelCount);

    if (enabled.load(std::memory_order_relaxed) && engine && bufferFrames > 0) {
        applySettingsIfChanged();
        // A buffer larger than announced is processed in pieces rather than
        // growing the planar buffers on the real-time thread.
        for (std::uint32_t done = 0; done < frames;) {
            // With bufferFrames 480 and 1000 frames, the pieces are 480, 480 and 40.
            const std::uint32_t n = std::min(bufferFrames, frames - done);
            for (std::uint32_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < channels; ++c)
                    channelPointers[c][i] = silent ? 0.0f : src[(done + i) * channels + c];
            engine->process(channelPointers.data(), static_cast<std::int32_t>(n));
            for (std::uint32_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < channels; ++c) dst[(done + i) * channels + c] = channelPointers[c][i];
            done += n;
        }
        out->u32ValidFrameCount = frames;
        out->u32BufferFlags = BUFFER_VALID;
        // Only the processed path counts frames. The bypass path publishes on every call.
        publishFrames += frames;
        if (publishFrames >= kPublishEveryFrames) {
            publishFrames = 0;
            publish(false);
        }
        return;
    }

    if (silent)
        std::fill(dst, dst + static_cast<std::size_t>(frames) * channels, 0.0f);
    else if (src != dst)
        std::memmove(dst, src, static_cast<std::size_t>(frames) * channels * sizeof(float));
    out->u32ValidFrameCount = frames;
    out->u32BufferFlags = BUFFER_VALID;
    publish(true);
}
