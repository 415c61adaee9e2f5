/*
 * Turns version texts into numbers and orders them, names the installer per install channel, and
 * checks download addresses against exact patterns. readVersionInfo and readReleaseEntries turn
 * the services' JSON into plain structs. selectUpdateOffer then picks a release line of the
 * running major version from the version document, and releaseOffer judges one release object of
 * the hosting service. Nothing here touches the network; only readInstallChannel reads the
 * settings and releaseApiBaseFromEnvironment reads the environment, and the rest depend on their
 * arguments alone.
 */
#include "online/update_check.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QSettings>
#include <QUrl>
#include <cstdlib>

#include "app/deployment.h"
#include "online/web_api.h"

namespace Sonvari::Update {

QList<int> versionParts(QStringView text) {
    QList<int> parts;
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'v' || text[i] == u'V')) ++i;
    int current = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c >= u'0' && c <= u'9') {
            // Nine digits at most: further ones are dropped rather than overflow.
            if (current <= 99999999) current = current * 10 + (c.unicode() - u'0');
        } else if (c == u'.') {
            parts.append(current);
            current = 0;
        } else {
            // The number gathered so far is still appended below: at the "-" of "2.6.50-rc1"
            // current holds 50, giving {2, 6, 50}; "1." gives {1, 0}.
            break;
        }
    }
    parts.append(current);
    return parts;
}

// Compares numerically, not as text: "2.10" against "2.9" gives 1, and "2.6" against "2.6.0" gives
// 0 because the missing part counts 0.
int compareVersions(QStringView a, QStringView b) {
    const QList<int> pa = versionParts(a);
    const QList<int> pb = versionParts(b);
    const qsizetype n = std::max(pa.size(), pb.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int x = i < pa.size() ? pa[i] : 0;
        const int y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Unlike compareVersions, nothing is skipped before the first part, so "v2" counts 0 there;
// releaseOffer strips the "v" before calling. "2.7.0" against "2.6.9" is true, decided at the
// second part.
bool isNewerVersion(const QString& a, const QString& b) {
    const QStringList pa = a.split(QLatin1Char('.'));
    const QStringList pb = b.split(QLatin1Char('.'));
    const qsizetype n = std::max(pa.size(), pb.size());
    for (qsizetype i = 0; i < n; ++i) {
        // toInt gives 0 for a part that is not a number.
        const int x = i < pa.size() ? pa[i].toInt(nullptr, 10) : 0;
        const int y = i < pb.size() ? pb[i].toInt(nullptr, 10) : 0;
        if (x != y) return x > y;
    }
    return false;
}

// "v3.1.0" gives 3; versionParts always returns at least one number, so the default 0 of value()
// holds only for an empty text.
int majorOfTag(QStringView tag) { return versionParts(tag).value(0); }

// "2.6.50" passes; ".2.6" fails at the first character, "2..6" because the second dot follows a
// dot, "2.6." on its last character and "2.6" for having one dot.
bool isStrictVersion(QStringView text) {
    if (text.isEmpty() || text.size() > 20) return false;
    int dots = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'.') {
            if (i == 0 || !text[i - 1].isDigit()) return false;
            ++dots;
        } else if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return dots == 2 && text.back() >= u'0' && text.back() <= u'9';
}

int installChannelOf(const QString& value) {
    // The size check comes first, so " store" or "stores" give 0 even though they contain the
    // word.
    return value.size() == 5 && value.compare(QLatin1String("store"), Qt::CaseInsensitive) == 0 ? 1 : 0;
}

int readInstallChannel() {
    // The machine-wide native store, which on Windows is the registry rather than a file.
    QSettings machine(QSettings::NativeFormat, QSettings::SystemScope, QStringLiteral("Sonvari"),
                      QStringLiteral("Sonvari"));
    return installChannelOf(machine.value(QStringLiteral("InstallChannel")).toString());
}

// installerFileName(1, "2.6.50") gives "Sonvari-2.6.50-Store-Setup.exe"; every channel other than
// 1 gets "Sonvari-2.6.50-Setup.exe".
QString installerFileName(int channel, const QString& version) {
    return QStringLiteral("Sonvari-") + version + (channel == 1 ? QStringLiteral("-Store") : QString()) +
           QStringLiteral("-Setup.exe");
}

namespace {

QString releaseAddressUnderTag(const QString& tag, const QString& fileName) {
    // The tag goes in verbatim, so callers decide whether it carries a "v".
    return QLatin1String(Sonvari::Deployment::kReleaseWebBase) + QLatin1Char('/') +
           QLatin1String(Sonvari::Deployment::kReleaseRepository) + QStringLiteral("/releases/download/") + tag +
           QLatin1Char('/') + fileName;
}

}  // namespace

QString releaseDownloadAddress(const QString& version, const QString& fileName) {
    return releaseAddressUnderTag(QLatin1Char('v') + version, fileName);
}

bool isAcceptedDownloadUrl(const QString& url, const QString& base, const QString& version, const QString& fileName) {
    // The matches below are exact string equality; an empty name is refused up front, else the
    // bare folder "<base>/api/download/" would match.
    if (fileName.isEmpty() || url.contains(QLatin1Char('?')) || url.contains(QLatin1Char('#'))) return false;
    const QString trimmedBase = base.endsWith(QLatin1Char('/')) ? base.chopped(1) : base;
    if (url == trimmedBase + QStringLiteral("/api/download/") + fileName) return true;
    // The hosting service names the folder after the release's tag, which
    // carries the version with or without a leading "v".
    return url == releaseDownloadAddress(version, fileName) || url == releaseAddressUnderTag(version, fileName);
}

// Example: tags "v2.6.1", "v2.7.0", "2.7.0" with running "2.6.0" and major 2 give index 1; the
// third ties it, and only a strictly greater version replaces the best.
int newestStableRelease(const std::vector<ReleaseEntry>& entries, const QString& running, int major) {
    int best = -1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ReleaseEntry& e = entries[i];
        if (e.draft || e.prerelease || e.tag.isEmpty()) continue;
        if (versionParts(e.tag).value(0) != major) continue;
        if (compareVersions(e.tag, running) != 1) continue;
        if (best < 0 || compareVersions(e.tag, entries[static_cast<std::size_t>(best)].tag) == 1)
            best = static_cast<int>(i);
    }
    return best;
}

namespace {

// Missing or non-text keys give empty strings, which later fail isStrictVersion or the address
// check.
ReleaseInfo readReleaseInfo(const QJsonObject& o) {
    ReleaseInfo r;
    r.latest = o.value(QLatin1String("latest")).toString();
    r.webUrl = o.value(QLatin1String("web_url")).toString();
    r.storeUrl = o.value(QLatin1String("store_url")).toString();
    return r;
}

// A major version key: decimal digits only, a number greater than 0.
int majorKey(const QString& key) {
    // Digits only, so "+2" or " 2" are refused although toInt would read them; "0" and a number
    // too large for int (ok false) give 0 as well.
    if (key.isEmpty()) return 0;
    for (const QChar c : key)
        if (c < u'0' || c > u'9') return 0;
    bool ok = false;
    const int n = key.toInt(&ok, 10);
    return ok && n > 0 ? n : 0;
}

}  // namespace

VersionInfo readVersionInfo(const QJsonObject& document) {
    VersionInfo info;
    info.top = readReleaseInfo(document);
    const QJsonObject majors = document.value(QLatin1String("majors")).toObject();
    // In QJsonObject's key order (sorted as text); a major named twice
    // ("2" and "02") is used in its first spelling.
    for (auto it = majors.begin(); it != majors.end(); ++it) {
        const int major = majorKey(it.key());
        // A value that is not an object gives an empty ReleaseInfo, whose empty latest never
        // passes the strict check in selectUpdateOffer.
        if (major > 0) info.majors.emplace_back(major, readReleaseInfo(it.value().toObject()));
    }
    return info;
}

std::vector<ReleaseEntry> readReleaseEntries(const QJsonArray& list) {
    std::vector<ReleaseEntry> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const QJsonValue& v : list) {
        // An element that is not an object still yields an entry, with an empty tag that
        // newestStableRelease skips.
        const QJsonObject o = v.toObject();
        ReleaseEntry e;
        e.tag = o.value(QLatin1String("tag_name")).toString();
        e.draft = o.value(QLatin1String("draft")).toBool(false);
        e.prerelease = o.value(QLatin1String("prerelease")).toBool(false);
        out.push_back(e);
    }
    return out;
}

UpdateOffer selectUpdateOffer(const VersionInfo& info, int channel, int runningMajor, const QString& base,
                              const QString& runningVersion) {
    UpdateOffer offer;
    // kind stays 2 here and at the address check below, sending the caller to the hosting service.
    if (!isStrictVersion(info.top.latest)) return offer;
    const ReleaseInfo* line = &info.top;
    const int newestMajor = versionParts(info.top.latest).value(0);
    // Example: running 2.6.0, top latest "3.0.1" and majors {"2": latest "2.7.0"} select the "2"
    // line, so 2.7.0 is offered, not 3.0.1.
    if (newestMajor > runningMajor) {
        line = nullptr;
        for (const auto& [major, entry] : info.majors) {
            // The line's own latest must also belong to the running major, else a misfiled entry
            // could offer a jump to another major.
            if (major == runningMajor && isStrictVersion(entry.latest) &&
                versionParts(entry.latest).value(0) == runningMajor) {
                line = &entry;
                break;
            }
        }
        if (!line) {
            offer.kind = 1;
            return offer;
        }
    } else if (newestMajor < runningMajor) {
        offer.kind = 1;
        return offer;
    }
    if (compareVersions(line->latest, runningVersion) != 1) {
        offer.kind = 1;
        return offer;
    }
    const QString fileName = installerFileName(channel, line->latest);
    // The store channel (1) takes storeUrl, every other channel webUrl; the file name checked
    // against it is the program's own.
    const QString candidate = channel == 1 ? line->storeUrl : line->webUrl;
    if (!isAcceptedDownloadUrl(candidate, base, line->latest, fileName)) return offer;
    offer.kind = 0;
    offer.version = line->latest;
    offer.url = candidate;
    offer.fileName = fileName;
    return offer;
}

ReleaseOffer releaseOffer(const QJsonObject& release, int channel, const QString& base, const QString& runningVersion) {
    ReleaseOffer out;
    QString version = release.value(QLatin1String("tag_name")).toString();
    // Only a lower-case "v" is removed, once; "V2.6.0" then fails the strict check.
    if (version.startsWith(QLatin1Char('v'))) version.remove(0, 1);
    // The version names the local file: only three plain numbers pass.
    if (!isStrictVersion(version)) return out;
    const QString expected = installerFileName(channel, version);
    QString url;
    const QJsonArray assets = release.value(QLatin1String("assets")).toArray();
    for (const QJsonValue& v : assets) {
        const QJsonObject asset = v.toObject();
        const QString name = asset.value(QLatin1String("name")).toString();
        // Names match in any letter case; the first matching asset decides, and the break leaves
        // url empty when its address is refused.
        if (name.compare(expected, Qt::CaseInsensitive) != 0) continue;
        const QString address = asset.value(QLatin1String("browser_download_url")).toString();
        // The address names the asset as the service spells it; it differs
        // from the expected name at most in letter case.
        if (isAcceptedDownloadUrl(address, base, version, name)) url = address;
        break;
    }
    // No offer without an accepted address or when the tag is not newer than the running version.
    if (url.isEmpty() || !isNewerVersion(version, runningVersion)) return out;
    // Parsed strictly; the page is kept only when it is valid https with a host, otherwise
    // out.page stays empty while the offer stands.
    const QUrl page(release.value(QLatin1String("html_url")).toString(), QUrl::StrictMode);
    out.offered = true;
    out.version = version;
    out.url = url;
    out.fileName = expected;
    if (page.isValid() && page.scheme() == QLatin1String("https") && !page.host().isEmpty())
        out.page = page.toString(QUrl::FullyEncoded);
    return out;
}

QString releaseApiBaseFromEnvironment() {
    const char* value = std::getenv("SONVARI_RELEASE_API_BASE");
    // An unset variable becomes empty text; the built-in API base is used whenever
    // loopbackBaseOverride gives nothing.
    const std::string copy = value ? value : "";
    if (const std::optional<std::string> local = loopbackBaseOverride(copy.c_str()))
        return QString::fromStdString(*local);
    return QLatin1String(Sonvari::Deployment::kReleaseApiBase);
}

}  // namespace Sonvari::Update
