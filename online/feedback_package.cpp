/*
 * Assembles a feedback report for the web service. packFeedback, run on a worker, gathers the
 * device id, the install channel from the registry and the tails of two files. The log tail goes
 * through anonymiseLog, whose two passes of replaceExeNames share one alias table. Each tail is
 * stored compressed and Base64-encoded. feedbackJson builds the compact body from the form and the
 * pack, and fitFeedbackBody rebuilds it with fewer attachments until it fits the limit.
 */
#include "online/feedback_package.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>

#include "app/language.h"
#include "online/device_id.h"
#include "platform/registry.h"
#include "platform/wstring.h"

namespace Sonvari::Feedback {

namespace {

// Thread-safe on first use: the packing thread compiles them.
const QRegularExpression& namedProgramPattern() {
    static const QRegularExpression re(QStringLiteral(R"((?:\[|\| )([^|\[\]]+?\.exe)(?= v=))"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression& anyProgramPattern() {
    static const QRegularExpression re(QStringLiteral(R"(([^\s|\[\]/\\]+\.exe))"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

}  // namespace

QString installChannel() {
    const auto value = sv::reg::readString(HKEY_LOCAL_MACHINE, u"Software\\Sonvari\\Sonvari", u"InstallChannel");
    // No value, and any value other than "store" in some ASCII case, gives "website".
    return value && sv::equalsIgnoreAsciiCase(*value, u"store") ? QStringLiteral("store") : QStringLiteral("website");
}

void packFeedbackIdentity(FeedbackPack& pack) {
    pack.hwid = QString::fromStdString(computeDeviceId());
    pack.installChannel = installChannel();
}

void packFeedback(const QString& logPath, const QString& telemetryPath, FeedbackPack& pack) {
    packFeedbackIdentity(pack);
    pack.log = readAttachment(logPath, QStringLiteral("sonvari.log"), kLogTailBytes, true);
    pack.telemetry = readAttachment(telemetryPath, QStringLiteral("telemetry.csv"), kTelemetryTailBytes, false);
}

FeedbackAttachment readAttachment(const QString& path, const QString& name, qint64 maxBytes, bool anonymise) {
    FeedbackAttachment attachment;
    attachment.name = name;
    QFile file(path);
    // A file that cannot be opened yields an attachment with only its name, which
    // addAttachmentJson later leaves out.
    if (!file.open(QIODevice::ReadOnly)) return attachment;
    const qint64 size = file.size();
    QByteArray content;
    if (size <= maxBytes) {
        content = file.readAll();
    } else {
        // For example, a 300000-byte file with maxBytes 262144 is read from offset 37856, giving
        // its last 262144 bytes.
        if (!file.seek(size - maxBytes)) return attachment;
        content = file.read(maxBytes);
        // The tail starts with a whole line.
        const qsizetype lineFeed = content.indexOf('\n');
        // If there is no line feed at all, the tail is kept whole.
        if (lineFeed >= 0) content.remove(0, lineFeed + 1);
    }
    // Anonymising happens before `bytes` is taken. If a pattern is invalid, anonymiseLog returns
    // nothing and the attachment stays empty.
    if (anonymise && !content.isEmpty()) content = anonymiseLog(content);
    if (content.isEmpty()) return attachment;
    attachment.bytes = content.size();
    // qCompress at level 6 prefixes the data with its uncompressed length; Base64 lets the result
    // sit in a JSON string.
    attachment.data = qCompress(content, 6).toBase64();
    return attachment;
}

QString replaceExeNames(const QString& text, const QRegularExpression& pattern, QHash<QString, QString>& aliases) {
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const qsizetype start = match.capturedStart(1);
        // A capture that starts inside text already copied is passed over, so no text is emitted
        // twice.
        if (start < copied) continue;
        out += QStringView(text).mid(copied, start - copied);
        // The key is trimmed and lower-cased, so "Game.EXE" and "game.exe" share one alias, while
        // the alias replaces the exact captured text.
        const QString key = match.captured(1).trimmed().toLower();
        QString alias = aliases.value(key);
        if (alias.isEmpty()) {
            // The number is the table size after insertion, counting names from both passes: the
            // third distinct name becomes "app3".
            alias = QStringLiteral("app%1").arg(aliases.size() + 1);
            aliases.insert(key, alias);
        }
        out += alias;
        copied = match.capturedEnd(1);
    }
    out += QStringView(text).mid(copied);
    return out;
}

QByteArray anonymiseLog(const QByteArray& utf8) {
    const QRegularExpression& named = namedProgramPattern();
    const QRegularExpression& any = anyProgramPattern();
    if (!named.isValid() || !any.isValid()) return QByteArray();
    QHash<QString, QString> aliases;
    // For example, the first pass turns "[Game.exe v=2] crash in game.EXE" into "[app1 v=2] crash
    // in game.EXE". The second pass finds "game.exe" already keyed and gives "[app1 v=2] crash in
    // app1".
    const QString first = replaceExeNames(QString::fromUtf8(utf8), named, aliases);
    return replaceExeNames(first, any, aliases).toUtf8();
}

void addAttachmentJson(QJsonObject& attachments, const QString& key, const FeedbackAttachment& attachment) {
    if (attachment.data.isEmpty()) return;
    QJsonObject object;
    object.insert(QStringLiteral("name"), attachment.name);
    object.insert(QStringLiteral("bytes"), attachment.bytes);
    object.insert(QStringLiteral("encoding"), QStringLiteral("qcompress+base64"));
    // Base64 is ASCII, so the Latin-1 conversion leaves it unchanged.
    object.insert(QStringLiteral("data"), QString::fromLatin1(attachment.data));
    attachments.insert(key, object);
}

QByteArray feedbackJson(const FeedbackForm& form, const FeedbackPack& pack, int attachments) {
    QJsonObject body;
    body.insert(QStringLiteral("kind"), form.kind);
    body.insert(QStringLiteral("message"), form.message);
    body.insert(QStringLiteral("name"), form.name);
    body.insert(QStringLiteral("email"), form.email);
    body.insert(QStringLiteral("appVersion"), QCoreApplication::applicationVersion());
    body.insert(QStringLiteral("installChannel"), pack.installChannel);
    body.insert(QStringLiteral("hwid"), pack.hwid);
    body.insert(QStringLiteral("lang"), languageCode());
    // A rating of 0 leaves the field out rather than sending zero stars.
    if (form.rating > 0) body.insert(QStringLiteral("rating"), form.rating);
    QJsonObject files;
    // `attachments` only allows an attachment: one without data is still left out, and the
    // "attachments" object is omitted when it stays empty.
    if (attachments >= 1) addAttachmentJson(files, QStringLiteral("log"), pack.log);
    if (attachments >= 2) addAttachmentJson(files, QStringLiteral("telemetry"), pack.telemetry);
    if (!files.isEmpty()) body.insert(QStringLiteral("attachments"), files);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

FittedBody fitFeedbackBody(const FeedbackForm& form, const FeedbackPack& pack, qint64 limit) {
    FittedBody fitted;
    // For example, with limit 2097152 a 2.4 MB body with both attachments is rebuilt with the log
    // only, then with none if still too large. `kept` reports what was allowed, not what carried
    // data.
    for (fitted.kept = 2;; --fitted.kept) {
        fitted.body = feedbackJson(form, pack, fitted.kept);
        if (fitted.body.size() <= limit || fitted.kept == 0) return fitted;
    }
}

bool isPlausibleEmail(const QString& email) {
    static const QRegularExpression re(QStringLiteral(R"(^[^\s@]+@[^\s@]+\.[^\s@]{2,}$)"));
    return re.match(email).hasMatch();
}

}  // namespace Sonvari::Feedback
