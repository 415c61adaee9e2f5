/*
 * Finds the tour's sound files beside the program, measures them with the WAV header reader and
 * plays or stops them through the Windows PlaySoundW call. When the UI preview is on, lead-in is 0
 * and nothing plays or stops; instead the would-be path goes to the hook.
 */
#include "windows/tour/tour_voices.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <filesystem>

#include "app/ui_preview_options.h"
#include "platform/sound.h"
#include "windows/tour_audio/wav_duration.h"

QString tourFolder() { return QCoreApplication::applicationDirPath() + QStringLiteral("/tour"); }

QByteArray tourVoiceFileName(const QByteArray& languageCode, const QByteArray& stepId) {
    return "tour_" + languageCode + "_" + stepId + ".wav";
}

QString introSoundPath() {
    QString file = QStringLiteral("start_d.wav");
    const UiPreviewOptions& preview = uiPreviewOptions();
    // Only the letters a to c choose another file; any other preview value keeps start_d.wav.
    if (preview.enabled && preview.introSound >= 'a' && preview.introSound <= 'c')
        file = QStringLiteral("start_%1.wav").arg(QLatin1Char(preview.introSound));
    return tourFolder() + QLatin1Char('/') + file;
}

int wavDurationMs(const QString& path) {
    if (path.isEmpty()) return -1;
    // The path goes over as UTF-16 so non-ASCII folders reach the file API intact.
    return Sonvari::wavDurationMs(std::filesystem::path(path.toStdU16String()));
}

int tourVoiceLeadInMs(bool engineInCableMode) {
    if (uiPreviewOptions().enabled) return 0;
    return engineInCableMode ? 200 : 40;
}

bool playTourSound(const QString& path) {
    if (uiPreviewOptions().enabled) {
        if (const auto& hook = tourSoundHook()) hook(path);
        // False even after the hook ran, so callers treat the preview sound as not started.
        return false;
    }
    const QFileInfo file(path);
    if (!file.exists()) return false;
    const std::u16string absolute = file.absoluteFilePath().toStdU16String();
    // SND_ASYNC returns at once and cuts off any sound playing; SND_NODEFAULT keeps the system's
    // default sound from playing when the file fails.
    return PlaySoundW(absolute.c_str(), nullptr, SND_FILENAME | SND_ASYNC | SND_NODEFAULT) != FALSE;
}

void stopTourSound() {
    if (!uiPreviewOptions().enabled) PlaySoundW(nullptr, nullptr, 0);
}

std::function<void(const QString&)>& tourSoundHook() {
    // Allocated once and never freed, so the reference stays usable even during static
    // destruction.
    static auto* hook = new std::function<void(const QString&)>();
    return *hook;
}
