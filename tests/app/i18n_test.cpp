/*
 * Checks how the program picks its language: the first --lang on the command line wins, then the
 * stored setting, then the locale. It also checks that every message table is complete and
 * matching in both languages, and that a real process decides its language once, from its
 * arguments. checkTable walks each table's member pointers in kFields alongside the names in
 * kKeys, comparing the marks found in the English and German text.
 */
#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>

#include "app/i18n_tables.h"
#include "app/language.h"
#include "sv_test.h"

namespace {

TEST(LanguageRule, CommandLineThenSettingThenLocale) {
    struct Case {
        QStringList args;
        QString stored;
        QString locale;
        bool english;
    };
    const QString exe = QStringLiteral("C:/Program Files/Sonvari/sonvari.exe");
    // Going by these cases, setting values match case-insensitively ("GERMAN", "De", "english").
    // Locales starting with de in any case give German, and every other locale, including an empty
    // one, gives English.
    const Case cases[] = {
        {{exe, "--lang=de", "--lang=en"}, "", "en_US", false},  // the first word decides
        {{exe, "--lang=en", "--lang=de"}, "", "de_DE", true},
        {{exe, "--LANG=DE"}, "en", "de_DE", true},  // capitals are not the option; the setting decides
        {{exe, "--lang=de"}, "en", "en_US", false},  // the command line beats the setting
        {{exe}, "GERMAN", "en_US", false},
        {{exe}, "english", "de_DE", true},
        {{exe}, "De", "en_US", false},
        {{exe}, "fr", "de_AT", false},  // unknown values fall through to the locale
        {{exe}, "", "de_CH", false},
        {{exe}, "", "fr_FR", true},
        {{exe}, "", "en_US", true},
        {{exe}, "", "", true},
        {{}, "", "DE_de", false},
    };
    // On failure, prints the arguments, the stored setting and the locale, so the failing case can
    // be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(Sonvari::decideEnglishFrom(c.args, c.stored, c.locale), c.english)
            << c.args.join(' ').toStdString() << " / " << c.stored.toStdString() << " / " << c.locale.toStdString();
}

// Every table has the same fields in both languages, no empty text, and the
// same placeholders, HTML tags and line breaks in both.
template <typename Table>
void checkTable(const char* name) {
    const auto en = Table::englishStrings();
    const auto de = Table::germanStrings();
    // The marks compared between languages: %digit placeholders, <br>, <b>, </b> and newlines.
    static const QRegularExpression marks(QStringLiteral("%\\d|<br>|<b>|</b>|\\n"));
    std::size_t i = 0;
    // kFields and kKeys are walked in step, with i giving the key name for each field pointer.
    for (auto field : Table::kFields) {
        const char* key = Table::kKeys[i++];
        const QString& e = en.*field;
        const QString& d = de.*field;
        EXPECT_FALSE(e.trimmed().isEmpty()) << name << "." << key << " (English)";
        EXPECT_FALSE(d.trimmed().isEmpty()) << name << "." << key << " (German)";
        QStringList em, dm;
        for (auto it = marks.globalMatch(e); it.hasNext();) em << it.next().captured();
        for (auto it = marks.globalMatch(d); it.hasNext();) dm << it.next().captured();
        // Sorting lets the order differ between languages, as in "%1 of %2" against "%2 von %1",
        // while the set of marks must still match.
        em.sort();
        dm.sort();
        EXPECT_EQ(em, dm) << name << "." << key;
    }
}

// Wraps each table namespace in a struct, since a namespace cannot be passed as a template
// argument to checkTable.
#define SV_TABLE(NS)                                                        \
    struct NS##_T {                                                        \
        static NS::Strings englishStrings() { return NS::englishStrings(); } \
        static NS::Strings germanStrings() { return NS::germanStrings(); }   \
        static constexpr auto& kFields = NS::kFields;                        \
        static constexpr auto& kKeys = NS::kKeys;                            \
    };
SV_TABLE(i18n_main)
SV_TABLE(i18n_hint)
SV_TABLE(i18n_compat)
SV_TABLE(i18n_consent)
SV_TABLE(i18n_feedback)
SV_TABLE(i18n_help)
SV_TABLE(i18n_menu)
SV_TABLE(i18n_msg)
SV_TABLE(i18n_news)
SV_TABLE(i18n_rate)
SV_TABLE(i18n_settings)
SV_TABLE(i18n_shortcuts)
SV_TABLE(i18n_tour)

TEST(MessageTables, BothLanguagesCompleteAndAlike) {
    checkTable<i18n_main_T>("main");
    checkTable<i18n_hint_T>("hint");
    checkTable<i18n_compat_T>("compat");
    checkTable<i18n_consent_T>("consent");
    checkTable<i18n_feedback_T>("feedback");
    checkTable<i18n_help_T>("help");
    checkTable<i18n_menu_T>("menu");
    checkTable<i18n_msg_T>("msg");
    checkTable<i18n_news_T>("news");
    checkTable<i18n_rate_T>("rate");
    checkTable<i18n_settings_T>("settings");
    checkTable<i18n_shortcuts_T>("shortcuts");
    checkTable<i18n_tour_T>("tour");
}

TEST(MessageTables, SizesAndSampleTexts) {
    // Pins the field counts, so adding or removing a text shows up here.
    EXPECT_EQ(std::size(i18n_main::kFields), 117u);
    EXPECT_EQ(std::size(i18n_help::kFields), 21u);
    EXPECT_EQ(std::size(i18n_msg::kFields), 30u);
    EXPECT_EQ(i18n_main::germanStrings().trayQuit, QStringLiteral("Beenden"));
    EXPECT_EQ(i18n_main::englishStrings().welcomeText.count(QLatin1Char('\n')), 2);
    EXPECT_TRUE(i18n_feedback::germanStrings().feedbackNotEnabled.startsWith(
        QStringLiteral("Senden aus der App ist noch nicht freigeschaltet. Schreib an ")));
    EXPECT_TRUE(i18n_help::englishStrings().helpDataA.contains(QStringLiteral("HKCU\\Software\\Sonvari\\Sonvari")));
}

// The language of a real process, decided once from its argument list.
SV_CHILD(languageFromArguments) {
    // The program name comes first, as argv[0]. words is not changed after the pointers are taken,
    // so they stay valid.
    std::vector<std::string> words{"sonvari"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    int argc = static_cast<int>(argv.size());
    QCoreApplication app(argc, argv.data());
    const bool english = isEnglish();
    // The return codes 10 to 13 show which check failed; 1 and 2 report English and German.
    if (languageCode() != (english ? "en" : "de")) return 10;
    const auto& main = i18n_main::strings();
    // Calling strings() twice must return the same object.
    if (&main != &i18n_main::strings()) return 11;
    if (main.trayQuit != (english ? "Quit" : "Beenden")) return 12;
    if (adoptResetTexts().adoptResetLabel != (english ? "Reset" : "Zurücksetzen")) return 13;
    return english ? 1 : 2;
}

class Language : public svtest::HostRootTest {};

TEST_F(Language, ProcessDecidesOnceFromItsArguments) {
    // With --lang=de alone the child reports German (2); with two options the first one,
    // --lang=en, wins.
    EXPECT_EQ(svtest::runChild("languageFromArguments", {"--lang=de"}), 2);
    EXPECT_EQ(svtest::runChild("languageFromArguments", {"--lang=en", "--lang=de"}), 1);
}

}  // namespace
