#pragma once
// The interface language, decided once per process: the command line, then the
// stored setting, then the system locale. A new choice takes effect at the next
// start, because every message table is built once in this language.
#include <QString>
#include <QStringList>

// True for English, false for German. Needs the Qt application object (the rule
// reads its argument list); the first call decides, later calls repeat it.
bool isEnglish();
// Runs the language rule on the live process (arguments, settings store, locale).
bool decideEnglish();
// "en" or "de".
QString languageCode();

namespace Sonvari {
// The language rule on given inputs: the argument list (program path included),
// the stored "Language" value (empty when absent) and the system locale's name
// with "_" as separator.
bool decideEnglishFrom(const QStringList& arguments, const QString& storedLanguage, const QString& localeName);
}  // namespace Sonvari
