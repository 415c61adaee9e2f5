/*
 * Decides the interface language once per process. decideEnglishFrom applies the rule to given
 * inputs. decideEnglish feeds it the live arguments, the "Language" setting and the locale name.
 * isEnglish keeps the first answer in a function-local static.
 */
#include "app/language.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSettings>

bool Sonvari::decideEnglishFrom(const QStringList& arguments, const QString& storedLanguage,
                                const QString& localeName) {
    // The first --lang word decides and later ones are never reached; any other word, the program
    // path included, is passed over.
    for (const QString& word : arguments) {
        if (word == QLatin1String("--lang=de")) return false;
        if (word == QLatin1String("--lang=en")) return true;
    }
    const QString stored = storedLanguage.toLower();
    if (stored == QLatin1String("german") || stored == QLatin1String("de")) return false;
    if (stored == QLatin1String("english") || stored == QLatin1String("en")) return true;
    // Only a locale starting with "de" gives German, so "de_AT" is German while an empty name
    // gives English.
    return localeName.left(2).toLower() != QLatin1String("de");
}

bool decideEnglish() {
    QSettings settings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    const QString stored = settings.value(QStringLiteral("Language")).toString();
    return Sonvari::decideEnglishFrom(QCoreApplication::arguments(), stored, QLocale::system().name());
}

bool isEnglish() {
    static const bool english = decideEnglish();
    return english;
}

QString languageCode() { return isEnglish() ? QStringLiteral("en") : QStringLiteral("de"); }
