#pragma once
// What the update check decides, without the network: version texts and their
// order, the installer's file name per install channel, which download
// addresses are trusted, and which release is offered for the running major
// version. UpdateChecker (update_checker.h) asks the services and acts on it.
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringView>
#include <utility>
#include <vector>

class QJsonArray;

namespace Sonvari::Update {

// The three addresses of one release line in the version document.
struct ReleaseInfo {
    QString latest;
    QString webUrl;
    QString storeUrl;
};

// The version document ("/api/version"): the newest release and one line per
// major version, in the document's key order.
struct VersionInfo {
    ReleaseInfo top;
    std::vector<std::pair<int, ReleaseInfo>> majors;
};

// 0: offer `version` from `url`; 1: nothing newer for this major; 2: ask the
// release hosting service instead.
struct UpdateOffer {
    int kind = 2;
    QString version;
    QString url;
    QString fileName;
};

// One element of the release list, as far as the choice needs it.
struct ReleaseEntry {
    QString tag;
    bool draft = false;
    bool prerelease = false;
};

// The numbers of a version text: leading blanks and "v"/"V" skipped, groups
// split at ".", the scan ending at the first other character ("2.6.50-rc1"
// gives 2, 6, 50); a group without digits counts 0, so "" gives {0}.
QList<int> versionParts(QStringView text);
// -1, 0 or 1 by the numbers of versionParts, a missing number counting 0.
int compareVersions(QStringView a, QStringView b);
// a is newer than b, part by part at "."; a part that is not a number counts 0.
bool isNewerVersion(const QString& a, const QString& b);
int majorOfTag(QStringView tag);
// Exactly three dot-separated numbers: 1 to 20 characters, digits and two
// dots, each dot after a digit, ending in a digit.
bool isStrictVersion(QStringView text);

// The install channel from the machine-wide "InstallChannel" value: 1 for
// "store" (any letter case), 0 for anything else or nothing.
int readInstallChannel();
int installChannelOf(const QString& value);

// "Sonvari-<version>-Setup.exe", with "-Store" before "-Setup" for the store channel.
QString installerFileName(int channel, const QString& version);
// Where the release hosting site serves an installer of a release tagged
// "v<version>".
QString releaseDownloadAddress(const QString& version, const QString& fileName);
// Only the maker's download path under `base` or the release hosting
// service's download address (of a release tagged "v<version>" or
// "<version>"), for exactly this version and file name; never with a query
// or fragment.
bool isAcceptedDownloadUrl(const QString& url, const QString& base, const QString& version, const QString& fileName);

// The newest stable release of `major` newer than `running`; the earlier
// entry wins a tie. -1 when there is none.
int newestStableRelease(const std::vector<ReleaseEntry>& entries, const QString& running, int major);

VersionInfo readVersionInfo(const QJsonObject& document);
std::vector<ReleaseEntry> readReleaseEntries(const QJsonArray& list);

UpdateOffer selectUpdateOffer(const VersionInfo& info, int channel, int runningMajor, const QString& base,
                              const QString& runningVersion);

// What a release object of the hosting service offers. Offered only when its
// tag is a strict version newer than the running one and it carries the
// channel's installer at an accepted address; the file name is the program's
// own, the asset's name is only compared with it. `page` is the release's web
// page when it is https, else empty.
struct ReleaseOffer {
    bool offered = false;
    QString version;
    QString url;
    QString fileName;
    QString page;
};
ReleaseOffer releaseOffer(const QJsonObject& release, int channel, const QString& base, const QString& runningVersion);

// The base of the release lookups: "SONVARI_RELEASE_API_BASE" when it names a
// loopback address (for tests, the same rule as the version check's
// override), else the hosting service's API.
QString releaseApiBaseFromEnvironment();

}  // namespace Sonvari::Update
