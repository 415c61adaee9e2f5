// The rating's stored state and the rule that says when the user is asked:
// the status words, the times, the due rule over its cases and the version
// comparison behind the yearly question after a new version.
#include <QDateTime>
#include <QSettings>

#include "online/rating_state.h"
#include "platform/registry.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

using Sonvari::RatingState;
using Sonvari::RatingStatus;

// Checks the rating rules that decide when the user is asked, and the stored values those rules
// read. Free tests cover status words, ISO time conversion, the due rule and version comparison.
// The RatingStateStore fixture prepares the Qt app and host root so the settings and registry
// readers and the answer writer work on real stored values. The due rule is checked against one
// base state, due at kNow. Each case changes only one or two fields, so every case shows which
// field moves the answer.
constexpr qint64 kDay = 86400;
constexpr qint64 kNow = 1780000000;  // 2026

class RatingStateStore : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::ensureQtApp();
        HostRootTest::SetUp();
    }
};

// Case is ignored only for ASCII letters. A trailing space, extra characters, a non-ASCII letter
// or the empty word all fall back to None.
TEST(RatingStatusWord, OnlyTheThreeWordsInAnyAsciiCaseCount) {
    struct Case {
        const char* word;
        RatingStatus status;
    };
    const Case cases[] = {
        {"later", RatingStatus::Later}, {"LATER", RatingStatus::Later}, {"Never", RatingStatus::Never},
        {"dOnE", RatingStatus::Done},   {"none", RatingStatus::None},   {"", RatingStatus::None},
        {"done ", RatingStatus::None},  {"later1", RatingStatus::None}, {"dön", RatingStatus::None},
    };
    for (const Case& c : cases) EXPECT_EQ(Sonvari::ratingStatusFromWord(c.word), c.status) << c.word;
    EXPECT_STREQ(Sonvari::ratingStatusWord(RatingStatus::None), "none");
    EXPECT_STREQ(Sonvari::ratingStatusWord(RatingStatus::Done), "done");
}

TEST(RatingIsoTimes, UnreadableTimesCountAsZero) {
    EXPECT_EQ(Sonvari::isoToEpochSeconds(QString()), 0);
    EXPECT_EQ(Sonvari::isoToEpochSeconds(QStringLiteral("yesterday")), 0);
    // A UTC timestamp with a Z suffix gives seconds since the epoch, and ratingIsoTime writes that
    // same form back.
    EXPECT_EQ(Sonvari::isoToEpochSeconds(QStringLiteral("2026-06-01T12:00:00Z")), 1780315200);
    const QDateTime t = QDateTime::fromSecsSinceEpoch(1780315200, Qt::UTC);
    EXPECT_EQ(Sonvari::ratingIsoTime(t), QStringLiteral("2026-06-01T12:00:00Z"));
}

TEST(RatingDueRule, AsksOnlyWhenEveryConditionHolds) {
    // Exactly seven days since first launch and five launches. Every other field keeps its
    // default, and the first case shows this base alone is due.
    auto base = [] {
        RatingState s;
        s.firstLaunchAt = kNow - 7 * kDay;
        s.launchCount = 5;
        return s;
    };
    struct Case {
        const char* what;
        RatingState state;
        std::string version;
        bool due;
    };
    std::vector<Case> cases;
    // The version defaults to the string that done() uses for a same-version rating.
    auto add = [&](const char* what, auto change, bool due, std::string version = "2.6.50") {
        RatingState s = base();
        change(s);
        cases.push_back({what, s, version, due});
    };
    add("exactly seven days, five launches", [](RatingState&) {}, true);
    // One second short is not due, so seven days counts from exactly seven days.
    add("a second short of seven days", [](RatingState& s) { s.firstLaunchAt += 1; }, false);
    add("first launch unknown", [](RatingState& s) { s.firstLaunchAt = 0; }, false);
    // A first launch in the future, as after the clock is set back, is not due.
    add("clock set back before the first launch", [](RatingState& s) { s.firstLaunchAt = kNow + 10; }, false);
    add("4 launches, 179 minutes", [](RatingState& s) { s.launchCount = 4; s.runtimeMinutes = 179; }, false);
    // Four launches qualify only once runtime reaches 180 minutes.
    add("4 launches, 180 minutes", [](RatingState& s) { s.launchCount = 4; s.runtimeMinutes = 180; }, true);
    add("none with 2 prompts", [](RatingState& s) { s.promptCount = 2; }, true);
    // With status none, prompts stop after the third.
    add("none with 3 prompts", [](RatingState& s) { s.promptCount = 3; }, false);
    add("never, whatever the counters", [](RatingState& s) { s.status = RatingStatus::Never; s.launchCount = 99; }, false);
    add("later without a prompt time", [](RatingState& s) { s.status = RatingStatus::Later; }, false);
    // Later needs a prompt time at least 30 days old and fewer than three prompts. Without a
    // prompt time it is never due.
    add("later, 30 days, 2 prompts",
        [](RatingState& s) { s.status = RatingStatus::Later; s.lastPromptAt = kNow - 30 * kDay; s.promptCount = 2; }, true);
    add("later, 30 days, 3 prompts",
        [](RatingState& s) { s.status = RatingStatus::Later; s.lastPromptAt = kNow - 30 * kDay; s.promptCount = 3; }, false);
    add("later, 29 days",
        [](RatingState& s) { s.status = RatingStatus::Later; s.lastPromptAt = kNow - 30 * kDay + 1; }, false);
    // A rating a year old is asked again only when its stored version differs from the app's. An
    // empty stored or app version blocks it, and the prompt count is ignored.
    auto done = [](const char* version) {
        return [version](RatingState& s) {
            s.status = RatingStatus::Done;
            s.doneAt = kNow - 365 * kDay;
            s.doneVersion = version;
            s.promptCount = 7;  // does not matter after a rating
        };
    };
    add("done a year ago, same version", done("2.6.50"), false);
    add("done a year ago, older version", done("2.6.49"), true);
    add("done a year ago, no version", done(""), false);
    add("done a year ago, app version unknown", done("2.6.49"), false, "");
    // 364 days since the rating is not due, even with an older version.
    add("done a day short of a year",
        [&](RatingState& s) { done("2.6.49")(s); s.doneAt += kDay; }, false);

    for (const Case& c : cases) EXPECT_EQ(Sonvari::isRatingPromptDue(c.state, kNow, c.version), c.due) << c.what;
}

TEST(RatingVersions, ComparedPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // A leading v or V and surrounding whitespace are dropped. Leading zeros and missing or extra
    // zero parts compare equal, and an empty string equals 0. Non-numeric parts must match
    // exactly, case included. An empty part, as in 2..6 or after a trailing dot, does not equal 0.
    const Case cases[] = {
        {"v2.6.50 ", "2.6.50", true},  {"2.6", "2.6.0", true},      {"02.6", "2.6", true},
        {"\t2.6.50\r\n", "V2.6.50", true}, {"2.6.50", "2.6.51", false}, {"2.6.x", "2.6.X", false},
        {"2.6.x", "2.6.x", true},      {"2.6.", "2.6", false},      {"99999999999999999999999", "99999999999999999999998", true},
        {"2..6", "2.0.6", false},      {"", "0", true},             {"2.6.0.0", "2.6", true},
    };
    // Each pair is checked both ways, so the comparison must be symmetric.
    for (const Case& c : cases) {
        EXPECT_EQ(Sonvari::sameVersion(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(Sonvari::sameVersion(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

TEST_F(RatingStateStore, ReadsTheKeysWithTheirDefaults) {
    {
        QSettings s = Sonvari::ratingSettings();
        s.setValue(Sonvari::RatingKeys::firstLaunchAt, QStringLiteral("2026-06-01T12:00:00Z"));
        s.setValue(Sonvari::RatingKeys::launchCount, 6);
        s.setValue(Sonvari::RatingKeys::status, QStringLiteral("Later"));
        // An unreadable time reads as 0, keys never written take their defaults, and the status
        // word is read regardless of case.
        s.setValue(Sonvari::RatingKeys::lastPromptAt, QStringLiteral("garbage"));
        s.setValue(Sonvari::RatingKeys::doneVersion, QStringLiteral("2.6.49"));
    }
    QSettings s = Sonvari::ratingSettings();
    const RatingState state = Sonvari::readRatingState(s);
    EXPECT_EQ(state.firstLaunchAt, 1780315200);
    EXPECT_EQ(state.launchCount, 6);
    EXPECT_EQ(state.runtimeMinutes, 0);
    EXPECT_EQ(state.status, RatingStatus::Later);
    EXPECT_EQ(state.promptCount, 0);
    EXPECT_EQ(state.lastPromptAt, 0);
    EXPECT_EQ(state.doneAt, 0);
    EXPECT_EQ(state.doneVersion, "2.6.49");
}

TEST_F(RatingStateStore, AStoredRatingIsDoneWithStars) {
    struct Case {
        const char* status;
        int stars;  // 0: not written
        bool stored;
    };
    // Only a done status, in any case, together with written stars counts as a stored rating.
    const Case cases[] = {{"done", 4, true}, {"DONE", 1, true}, {"done", 0, false}, {"later", 5, false}, {"", 5, false}};
    for (const Case& c : cases) {
        QSettings s = Sonvari::ratingSettings();
        s.setValue(Sonvari::RatingKeys::status, QString::fromLatin1(c.status));
        // Stars are removed when not written, because every case writes to the same settings.
        if (c.stars)
            s.setValue(Sonvari::RatingKeys::stars, c.stars);
        else
            s.remove(Sonvari::RatingKeys::stars);
        EXPECT_EQ(Sonvari::hasStoredRating(s), c.stored) << c.status << " " << c.stars;
    }
}

TEST_F(RatingStateStore, InstallChannelIsTheMachineWideStoreWord) {
    struct Case {
        const char16_t* value;  // null: absent
        bool store;
    };
    // Only the word store, in any letter case, under HKEY_LOCAL_MACHINE counts. An absent, empty
    // or padded value, or any other word, does not.
    const Case cases[] = {{nullptr, false}, {u"store", true}, {u"Store", true}, {u"STORE", true},
                          {u"store ", false}, {u"website", false}, {u"", false}};
    for (const Case& c : cases) {
        if (c.value)
            sv::reg::writeString(HKEY_LOCAL_MACHINE, u"Software\\Sonvari\\Sonvari", u"InstallChannel", c.value);
        else
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Sonvari\\Sonvari", u"InstallChannel");
        EXPECT_EQ(Sonvari::readInstallChannel(), c.store)
            << (c.value ? QString::fromUtf16(c.value).toStdString() : std::string("(absent)"));
    }
}

TEST_F(RatingStateStore, AnAnswerClosesTheEpisode) {
    QSettings s = Sonvari::ratingSettings();
    s.setValue(Sonvari::RatingKeys::episodeOpen, true);
    // Recording the answer writes its status word in lower case and clears the episode flag.
    Sonvari::recordRatingAnswer(s, RatingStatus::Never);
    EXPECT_EQ(s.value(Sonvari::RatingKeys::status).toString(), QStringLiteral("never"));
    EXPECT_FALSE(s.value(Sonvari::RatingKeys::episodeOpen).toBool());
}

}  // namespace
