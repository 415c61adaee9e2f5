// What the update check decides without the network: version texts, the
// installer's name, trusted download addresses, and the offer for the
// running major version from the version document or a release of the
// hosting service.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include "online/update_check.h"
#include "platform/qt/settings.h"
#include "qt_app.h"
#include "sv_test.h"

using namespace Sonvari::Update;

namespace {

// Web download base shared by the tests below. It is passed as the trusted base to
// isAcceptedDownloadUrl, selectUpdateOffer and releaseOffer, with no trailing slash.
const QString kBase = QStringLiteral("https://sonvari.app");

QString webDownload(const QString& file) { return kBase + QStringLiteral("/api/download/") + file; }

// Text that does not parse, or is not a JSON object, yields an empty QJsonObject, so a broken case
// reads as an empty document.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// Covers how version texts split, compare and pass the strict three-number check used for offered
// versions.
TEST(UpdateVersions, PartsOrderAndStrictForm) {
    struct Parts {
        const char* text;
        QList<int> parts;
    };
    // The expectations read as rules. A leading space and v or V are dropped. A suffix after a
    // number is ignored ("2.6.50-rc1" gives 2,6,50). An empty part counts 0 ("2..1" gives 2,0,1).
    // A text not starting with a number gives just {0}. An overlong number keeps only its first
    // nine digits ("1234567890123" gives 123456789).
    const Parts parts[] = {
        {"2.6.50", {2, 6, 50}},     {"v2.7.0", {2, 7, 0}},          {" V3", {3}},
        {"2.6.50-rc1", {2, 6, 50}}, {"", {0}},                      {"2..1", {2, 0, 1}},
        {"x1.2", {0}},              {"1234567890123.1", {123456789, 1}},
    };
    for (const Parts& p : parts) EXPECT_EQ(versionParts(QString::fromLatin1(p.text)), p.parts) << p.text;

    struct Order {
        const char* a;
        const char* b;
        int compare;
        bool newer;
    };
    // "2.6" equals "2.6.0", so missing parts count as zero. "2.6.9" is older than "2.6.50" because
    // parts compare as numbers, not text. "3.0.0-beta" is still newer than "2.9.9" because the
    // suffix is not looked at.
    const Order orders[] = {
        {"2.7.0", "2.6.50", 1, true},  {"2.6.50", "2.6.50", 0, false}, {"2.6", "2.6.0", 0, false},
        {"2.6.9", "2.6.50", -1, false}, {"v2.7.0", "2.6.50", 1, false},  // "v2" is no number for the plain split
        {"3.0.0-beta", "2.9.9", 1, true},
    };
    for (const Order& o : orders) {
        EXPECT_EQ(compareVersions(QString::fromLatin1(o.a), QString::fromLatin1(o.b)), o.compare) << o.a << " " << o.b;
        EXPECT_EQ(isNewerVersion(QString::fromLatin1(o.a), QString::fromLatin1(o.b)), o.newer) << o.a << " " << o.b;
    }
    // The major is the first number of the tag after its v, so "v3.0.0" gives 3.
    EXPECT_EQ(majorOfTag(u"v3.0.0"), 3);

    // Strict means exactly three dot-separated digit runs with nothing before, after or between
    // them.
    for (const char* good : {"2.7.0", "10.20.30", "0.0.1"}) EXPECT_TRUE(isStrictVersion(QString::fromLatin1(good))) << good;
    // Missing or extra parts, a prefix, a suffix or a path all fail. "123456789.123456789.1" fails
    // too, although versionParts keeps nine-digit parts.
    for (const char* bad : {"2.7", "v2.7.0", "2.7.0.1", ".2.7", "2..7", "2.7.", "2.7.0-rc1", "2.7.0/../x", "",
                            "123456789.123456789.1"})
        EXPECT_FALSE(isStrictVersion(QString::fromLatin1(bad))) << bad;
}

// Checks installer names per channel and which download addresses count as trusted for one version
// and file.
TEST(UpdateVersions, InstallerNamesAndAcceptedAddresses) {
    // Channel 0 (web) names "Sonvari-<version>-Setup.exe". Channel 1 (store) inserts "-Store"
    // before "-Setup".
    EXPECT_EQ(installerFileName(0, QStringLiteral("2.7.0")), QStringLiteral("Sonvari-2.7.0-Setup.exe"));
    EXPECT_EQ(installerFileName(1, QStringLiteral("2.7.0")), QStringLiteral("Sonvari-2.7.0-Store-Setup.exe"));
    // Matching is case-insensitive but not trimmed, so "store " with a trailing space falls back
    // to the web channel 0, as does an empty value.
    EXPECT_EQ(installChannelOf(QStringLiteral("STORE")), 1);
    EXPECT_EQ(installChannelOf(QStringLiteral("store ")), 0);
    EXPECT_EQ(installChannelOf(QString()), 0);

    const QString file = QStringLiteral("Sonvari-2.7.0-Setup.exe");
    const QString release =
        QStringLiteral("https://github.com/Marlowin/sonvari-download/releases/download/v2.7.0/Sonvari-2.7.0-Setup.exe");
    struct Case {
        QString url;
        QString base;
        bool accepted;
    };
    // Accepted forms: the web path under the base, with or without a trailing slash on the base,
    // and the release path whose tag is exactly "v2.7.0" or "2.7.0". Refused forms: "vv",
    // upper-case "V", a tag of another version, any query or fragment, another host, plain http on
    // the public host, and another version's file. Plain http is accepted only when the base
    // itself is that loopback http address.
    const Case cases[] = {
        {webDownload(file), kBase, true},
        {webDownload(file), kBase + QLatin1Char('/'), true},
        {release, kBase, true},
        {QStringLiteral("https://github.com/Marlowin/sonvari-download/releases/download/2.7.0/Sonvari-2.7.0-Setup.exe"),
         kBase, true},
        {QStringLiteral("https://github.com/Marlowin/sonvari-download/releases/download/vv2.7.0/Sonvari-2.7.0-Setup.exe"),
         kBase, false},
        {QStringLiteral("https://github.com/Marlowin/sonvari-download/releases/download/V2.7.0/Sonvari-2.7.0-Setup.exe"),
         kBase, false},
        {QStringLiteral("https://github.com/Marlowin/sonvari-download/releases/download/2.7.1/Sonvari-2.7.0-Setup.exe"),
         kBase, false},
        {webDownload(file) + QStringLiteral("?x=1"), kBase, false},
        {webDownload(file) + QStringLiteral("#x"), kBase, false},
        {QStringLiteral("https://evil.example/api/download/") + file, kBase, false},
        {QStringLiteral("http://sonvari.app/api/download/") + file, kBase, false},
        {webDownload(QStringLiteral("Sonvari-2.7.1-Setup.exe")), kBase, false},
        {QStringLiteral("http://127.0.0.1:8080/api/download/") + file, QStringLiteral("http://127.0.0.1:8080"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isAcceptedDownloadUrl(c.url, c.base, QStringLiteral("2.7.0"), file), c.accepted) << c.url.toStdString();
    // With an empty expected file name, the bare download directory address is refused rather than
    // matching everything.
    EXPECT_FALSE(isAcceptedDownloadUrl(kBase + QStringLiteral("/api/download/"), kBase, QStringLiteral("2.7.0"), QString()));
}

// Kind 0 is an offer, 1 means nothing newer for the running major, and 2 means the document is
// refused for the channel.
TEST(UpdateOffers, VersionDocumentByMajorAndChannel) {
    const QString running = QStringLiteral("2.6.50");
    struct Case {
        const char* name;
        const char* document;
        int channel;
        int kind;
        const char* version;
    };
    // When the top-level latest is of another major, the entry under "majors" keyed by the running
    // major is used. This is why "web_url":"x" does not matter in the second case. An entry whose
    // version is of another major, or keys that are not a positive number, give kind 1, not an
    // offer.
    const Case cases[] = {
        {"newer on the web channel",
         R"({"latest":"2.7.0","web_url":"https://sonvari.app/api/download/Sonvari-2.7.0-Setup.exe"})", 0, 0, "2.7.0"},
        {"newer major, own line in majors",
         R"({"latest":"3.0.0","web_url":"x","majors":{"2":{"latest":"2.6.51",
            "web_url":"https://sonvari.app/api/download/Sonvari-2.6.51-Setup.exe"}}})", 0, 0, "2.6.51"},
        {"newer major, no line for ours", R"({"latest":"3.0.0","majors":{"4":{"latest":"4.0.1"}}})", 0, 1, ""},
        {"newer major, our line of another major",
         R"({"latest":"3.0.0","majors":{"2":{"latest":"3.0.1"}}})", 0, 1, ""},
        {"older major", R"({"latest":"1.9.9"})", 0, 1, ""},
        {"same version", R"({"latest":"2.6.50","web_url":"https://sonvari.app/api/download/Sonvari-2.6.50-Setup.exe"})",
         0, 1, ""},
        {"two parts", R"({"latest":"2.7","web_url":"https://sonvari.app/api/download/Sonvari-2.7-Setup.exe"})", 0, 2, ""},
        {"leading v", R"({"latest":"v2.7.0"})", 0, 2, ""},
        {"garbage", R"({"latest":"2.7.0/../../x"})", 0, 2, ""},
        {"query in the address",
         R"({"latest":"2.7.0","web_url":"https://sonvari.app/api/download/Sonvari-2.7.0-Setup.exe?a"})", 0, 2, ""},
        {"another host", R"({"latest":"2.7.0","web_url":"https://mirror.example/api/download/Sonvari-2.7.0-Setup.exe"})",
         0, 2, ""},
        {"store channel takes store_url",
         R"({"latest":"2.7.0","web_url":"https://sonvari.app/api/download/Sonvari-2.7.0-Setup.exe",
            "store_url":"https://sonvari.app/api/download/Sonvari-2.7.0-Store-Setup.exe"})", 1, 0, "2.7.0"},
        {"store channel with only a web address",
         R"({"latest":"2.7.0","web_url":"https://sonvari.app/api/download/Sonvari-2.7.0-Setup.exe"})", 1, 2, ""},
        {"release hosting address",
         R"({"latest":"2.7.0","web_url":"https://github.com/Marlowin/sonvari-download/releases/download/v2.7.0/Sonvari-2.7.0-Setup.exe"})",
         0, 0, "2.7.0"},
        {"majors keys that are no numbers are skipped",
         R"({"latest":"3.0.0","majors":{"x":{"latest":"2.9.0"},"0":{"latest":"2.9.0"}}})", 0, 1, ""},
    };
    for (const Case& c : cases) {
        // The 2 is the running major, matching "2.6.50". readVersionInfo's result goes straight
        // into selectUpdateOffer, which checks it against the base, channel and running version.
        const UpdateOffer offer = selectUpdateOffer(readVersionInfo(json(c.document)), c.channel, 2, kBase, running);
        EXPECT_EQ(offer.kind, c.kind) << c.name;
        EXPECT_EQ(offer.version, QString::fromLatin1(c.version)) << c.name;
        // An offered file name is always the channel's own installer name for the offered version,
        // and the address must end in it.
        if (offer.kind == 0) {
            EXPECT_EQ(offer.fileName, installerFileName(c.channel, offer.version)) << c.name;
            EXPECT_TRUE(offer.url.endsWith(offer.fileName)) << c.name;
        }
    }
}

// newestStableRelease returns an index into the entries, or -1 when none qualifies.
TEST(UpdateOffers, NewestStableReleaseOfTheMajor) {
    const QJsonArray list = QJsonDocument::fromJson(R"([
        {"tag_name":"v3.0.0"},
        {"tag_name":"v2.7.1","prerelease":true},
        {"tag_name":"v2.7.0","draft":true},
        {"tag_name":""},
        {"tag_name":"nightly"},
        {"tag_name":"v2.6.60"},
        {"tag_name":"2.6.60"},
        {"tag_name":"v2.6.55"},
        {"tag_name":"v2.6.50"}])")
                                .array();
    // Entries 0 to 8 follow the list order. The empty and "nightly" tags are kept here and only
    // skipped when choosing.
    const std::vector<ReleaseEntry> entries = readReleaseEntries(list);
    ASSERT_EQ(entries.size(), 9u);
    EXPECT_TRUE(entries[1].prerelease);
    EXPECT_TRUE(entries[2].draft);
    // For 2.6.50 on major 2: entry 0 is major 3, 1 is a prerelease, 2 is a draft, and 3 and 4 have
    // no version. That leaves 5 ("v2.6.60"), which wins over 6 ("2.6.60"), the same version later
    // in the list.
    EXPECT_EQ(newestStableRelease(entries, QStringLiteral("2.6.50"), 2), 5) << "the earlier of two equal versions";
    // Nothing in major 2 is newer than 2.6.60, and an empty list gives -1 as well.
    EXPECT_EQ(newestStableRelease(entries, QStringLiteral("2.6.60"), 2), -1);
    EXPECT_EQ(newestStableRelease(entries, QStringLiteral("2.6.50"), 3), 0);
    EXPECT_EQ(newestStableRelease({}, QStringLiteral("2.6.50"), 2), -1);
}

// releaseOffer takes one release object and offers only the asset named as the channel's
// installer. Its address must lie under the release path of the same tag.
TEST(UpdateOffers, ReleaseObjectsOfferTheChannelsInstallerOnly) {
    const QString release = QStringLiteral("https://github.com/Marlowin/sonvari-download/releases/download/");
    // Builds a release object with the tag_name, html_url and assets fields that releaseOffer
    // reads.
    auto object = [&](const QString& tag, const QJsonArray& assets, const QString& page) {
        QJsonObject o;
        o.insert(QStringLiteral("tag_name"), tag);
        o.insert(QStringLiteral("html_url"), page);
        o.insert(QStringLiteral("assets"), assets);
        return o;
    };
    auto asset = [](const QString& name, const QString& url) {
        QJsonObject a;
        a.insert(QStringLiteral("name"), name);
        a.insert(QStringLiteral("browser_download_url"), url);
        return a;
    };
    const QString page = QStringLiteral("https://github.com/Marlowin/sonvari-download/releases/tag/v2.6.60");
    struct Case {
        const char* name;
        QJsonObject release;
        int channel;
        bool offered;
        QString url;
        QString pageOut;
    };
    const QString setup = QStringLiteral("Sonvari-2.6.60-Setup.exe");
    const QString store = QStringLiteral("Sonvari-2.6.60-Store-Setup.exe");
    const QString setupUrl = release + QStringLiteral("v2.6.60/") + setup;
    // The asset address as spelled in lower case. When such an asset is chosen, the offer keeps
    // its address unchanged.
    const QString lowerUrl = release + QStringLiteral("v2.6.60/sonvari-2.6.60-setup.exe");
    // The first two cases list the other channel's installer first, so the asset is chosen by
    // name, not by position. The tag may be "v2.6.60" or "2.6.60" but not "V2.6.60" or a path. A
    // page that is not https is dropped while the installer is still offered.
    const Case cases[] = {
        {"the web installer", object("v2.6.60", {asset(store, release + "v2.6.60/" + store), asset(setup, setupUrl)}, page),
         0, true, setupUrl, page},
        {"the store installer", object("v2.6.60", {asset(setup, setupUrl), asset(store, release + "v2.6.60/" + store)}, page),
         1, true, release + "v2.6.60/" + store, page},
        {"an asset named in other letter case",
         object("v2.6.60", {asset(QStringLiteral("sonvari-2.6.60-setup.exe"), lowerUrl)}, page), 0, true, lowerUrl, page},
        {"no assets", object("v2.6.60", {}, page), 0, false, {}, {}},
        {"no installer of the channel", object("v2.6.60", {asset(setup, setupUrl)}, page), 1, false, {}, {}},
        {"an address elsewhere",
         object("v2.6.60", {asset(setup, QStringLiteral("https://cdn.example/") + setup)}, page), 0, false, {}, {}},
        {"an address of another version",
         object("v2.6.60", {asset(setup, release + QStringLiteral("v2.6.61/") + setup)}, page), 0, false, {}, {}},
        {"not newer", object("v2.6.50", {asset(QStringLiteral("Sonvari-2.6.50-Setup.exe"),
                                               release + QStringLiteral("v2.6.50/Sonvari-2.6.50-Setup.exe"))},
                             page),
         0, false, {}, {}},
        {"a garbage tag", object("v2.6.60/../../evil", {asset(setup, setupUrl)}, page), 0, false, {}, {}},
        {"an upper-case V", object("V2.6.60", {asset(setup, setupUrl)}, page), 0, false, {}, {}},
        {"a tag without its v", object("2.6.60", {asset(setup, release + "2.6.60/" + setup)}, page), 0, true,
         release + "2.6.60/" + setup, page},
        {"a tag without its v, the store installer",
         object("2.6.60", {asset(setup, release + "2.6.60/" + setup), asset(store, release + "2.6.60/" + store)}, page),
         1, true, release + "2.6.60/" + store, page},
        {"a page that is not https", object("v2.6.60", {asset(setup, setupUrl)}, QStringLiteral("http://github.com/x")),
         0, true, setupUrl, QString()},
    };
    for (const Case& c : cases) {
        // Every case runs against 2.6.50, so the "not newer" release with the same version is
        // refused.
        const ReleaseOffer offer = releaseOffer(c.release, c.channel, kBase, QStringLiteral("2.6.50"));
        EXPECT_EQ(offer.offered, c.offered) << c.name;
        if (!offer.offered) continue;
        EXPECT_EQ(offer.version, QStringLiteral("2.6.60")) << c.name;
        EXPECT_EQ(offer.url, c.url) << c.name;
        EXPECT_EQ(offer.fileName, installerFileName(c.channel, QStringLiteral("2.6.60")))
            << c.name << ": the program's own name, whatever the asset's spelling";
        EXPECT_EQ(offer.page, c.pageOut) << c.name;
    }
}

class UpdateChannel : public svtest::HostRootTest {};

// The install channel comes from the machine-scope "InstallChannel" value under Sonvari/Sonvari.
// With no value it reads 0, "Store" gives 1 and "web" gives 0 again.
TEST_F(UpdateChannel, MachineValueSelectsTheStoreChannel) {
    svtest::ensureQtApp();
    sv::qt::installRegistrySettingsFormat();
    EXPECT_EQ(readInstallChannel(), 0);
    QSettings machine(QSettings::SystemScope, QStringLiteral("Sonvari"), QStringLiteral("Sonvari"));
    machine.setValue(QStringLiteral("InstallChannel"), QStringLiteral("Store"));
    // sync writes the value out before readInstallChannel reads the settings again.
    machine.sync();
    EXPECT_EQ(readInstallChannel(), 1);
    machine.setValue(QStringLiteral("InstallChannel"), QStringLiteral("web"));
    machine.sync();
    EXPECT_EQ(readInstallChannel(), 0);
}

TEST_F(UpdateChannel, ReleaseLookupBaseMovesOnlyToLoopback) {
    ::setenv("SONVARI_RELEASE_API_BASE", "http://127.0.0.1:4321/", 1);
    // A loopback base is taken with its trailing slash removed.
    EXPECT_EQ(releaseApiBaseFromEnvironment(), QStringLiteral("http://127.0.0.1:4321"));
    ::setenv("SONVARI_RELEASE_API_BASE", "https://api.example.com", 1);
    EXPECT_EQ(releaseApiBaseFromEnvironment(), QStringLiteral("https://api.github.com"));
    ::unsetenv("SONVARI_RELEASE_API_BASE");
    // Unsetting the variable gives the default again and leaves the environment as later tests
    // expect it.
    EXPECT_EQ(releaseApiBaseFromEnvironment(), QStringLiteral("https://api.github.com"));
}

}  // namespace
