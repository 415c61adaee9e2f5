// Makes the tour's sound files: sonvari-tour-sounds --out DIR [--espeak PROGRAM] [--stamp FILE]
// The captions come from the program's own message tables and reach the
// speech synthesiser on its standard input, never through a shell.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <cstdio>
#include <string>

#include "app/i18n_tables.h"
#include "tools/tour_sounds/intro_synth.h"
#include "windows/tour/tour_steps.h"
#include "windows/tour/tour_voices.h"
#include "windows/tour_audio/wav_duration.h"

namespace {

// Runs the speech program with the given voice, speed 160 and output file wavPath, and feeds it
// the text on standard input. It succeeds only if the program starts within 10 s, finishes within
// 60 s with a normal exit and code 0, and leaves a WAV whose duration reads as positive.
bool speak(const QString& espeak, const char* voice, const QString& text, const QString& wavPath) {
    QProcess process;
    process.start(espeak, {QStringLiteral("-v"), QLatin1String(voice), QStringLiteral("-s"), QStringLiteral("160"),
                           QStringLiteral("-w"), wavPath, QStringLiteral("--stdin")});
    if (!process.waitForStarted(10000)) return false;
    process.write(text.toUtf8());
    // Closing the write channel ends the input, so the program can finish reading the text and
    // exit.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        // A process still running after 60 s is killed, given 5 s to end, and counts as a failure.
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
           Sonvari::wavDurationMs(wavPath.toStdString()) > 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Returns the word after the first occurrence of name, or an empty string when name is absent
    // or is the last word.
    auto option = [&](const char* name) {
        const qsizetype at = args.indexOf(QLatin1String(name));
        return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : QString();
    };
    const QString out = option("--out");
    const QString espeak = option("--espeak");
    const QString stamp = option("--stamp");
    // Only --out is required; without --espeak just the intro sounds are made.
    if (out.isEmpty()) {
        std::fprintf(stderr, "usage: sonvari-tour-sounds --out DIR [--espeak PROGRAM] [--stamp FILE]\n");
        return 2;
    }
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "sonvari-tour-sounds: cannot create %s\n", qPrintable(out));
        return 1;
    }
    int failures = 0;
    // The row index is the variant, so the first four rows get keys C, D, E and A, and any later
    // row reuses A.
    for (std::size_t i = 0; i < kIntroSounds.size(); ++i) {
        const QString path = out + QLatin1Char('/') + QLatin1String(kIntroSounds[i].file);
        std::string error;
        // Each sound is written as 16-bit PCM. A write failure is reported and counted, and the
        // loop goes on with the next row.
        if (!sv::wav::write(path.toStdString(), synthesiseIntroSound(kIntroSounds[i], static_cast<int>(i)),
                            sv::wav::Encoding::Pcm16, &error)) {
            std::fprintf(stderr, "sonvari-tour-sounds: %s\n", error.c_str());
            ++failures;
        }
    }
    if (!espeak.isEmpty()) {
        const struct {
            const char* code;
            const char* voice;
            i18n_tour::Strings texts;
        } languages[] = {{"de", "de", i18n_tour::germanStrings()}, {"en", "en-us", i18n_tour::englishStrings()}};
        for (const auto& language : languages) {
            const QString folder = out + QLatin1Char('/') + QLatin1String(language.code);
            QDir().mkpath(folder);
            for (const TourStepDef& step : kTourSteps) {
                const QString path = folder + QLatin1Char('/') +
                                     QString::fromLatin1(tourVoiceFileName(language.code, step.id));
                const QString caption = tourStepCaption(step.id, language.texts);
                if (!speak(espeak, language.voice, caption, path)) {
                    // The tour runs on reading time where a voice is missing.
                    QFile::remove(path);
                    std::fprintf(stderr, "sonvari-tour-sounds: no voice for %s (%s)\n", step.id, language.code);
                    ++failures;
                }
            }
        }
    }
    // The stamp says "ok" only when every file was made. Nothing is written if the stamp cannot be
    // opened.
    if (!stamp.isEmpty()) {
        QFile file(stamp);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(failures ? "incomplete\n" : "ok\n");
    }
    // Once the output folder exists the exit code is 0 even after failures; stderr and the stamp
    // report them.
    return 0;
}
