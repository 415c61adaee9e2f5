/*
 * Builds the two canned card feeds as compact JSON, each card in German and English, shaped like
 * the web service's reply with "ok" true and a "cards" array. The anonymous helpers nest into each
 * other: badge, paragraph and bullets make content blocks, body puts blocks under a title, card
 * wraps a German and an English body in a whole card with fixed schema, targeting and behaviour
 * fields, and goal is card narrowed to a low-priority goal with a badge and a paragraph. Nothing
 * is cached; each call rebuilds its document.
 */
#include "news/preview_feed.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace SvCard {

namespace {

// One language's content: the title plus its blocks, which keep the order given here.
QJsonObject body(const QString& title, const QJsonArray& blocks) {
    return QJsonObject{{"title", title}, {"blocks", blocks}};
}

// A short label block, e.g. badge("Update") gives {"kind":"badge","text":"Update"}; the goal cards
// use it for their status.
QJsonObject badge(const QString& text) { return QJsonObject{{"kind", "badge"}, {"text", text}}; }

QJsonObject paragraph(const QString& text) { return QJsonObject{{"kind", "paragraph"}, {"text", text}}; }

// A bulleted list block; the items keep their order, and an empty list still yields a block with
// an empty "items" array.
QJsonObject bullets(const QStringList& items) {
    QJsonArray list;
    for (const QString& item : items) list.append(item);
    return QJsonObject{{"kind", "list"}, {"style", "bullet"}, {"items", list}};
}

// Every preview card is at revision 1, shown to everyone on every channel, dismissible and not
// show-once, so a dot kept by "key@revision" names it the same on each build, e.g.
// "goal-per-app@1". German is the default language; only the key, type, priority and content vary
// between cards.
QJsonObject card(const char* key, const char* type, const char* priority, const QJsonObject& de,
                 const QJsonObject& en) {
    return QJsonObject{
        {"schemaVersion", 1},
        {"key", key},
        {"revision", 1},
        {"type", type},
        {"icon", "none"},
        {"defaultLanguage", "de"},
        {"content", QJsonObject{{"de", de}, {"en", en}}},
        {"targeting", QJsonObject{{"audience", "everyone"}, {"channel", "all"}}},
        {"behavior", QJsonObject{{"priority", priority}, {"dismissible", true}, {"showOnce", false}}},
    };
}

// Goal cards always carry type "goal", which is what isGoalCard tests to place them on the goals
// page, and low priority; each language gets the badge before the paragraph.
QJsonObject goal(const char* key, const QString& titleDe, const QString& titleEn, const QString& badgeDe,
                 const QString& badgeEn, const QString& textDe, const QString& textEn) {
    return card(key, "goal", "low", body(titleDe, {badge(badgeDe), paragraph(textDe)}),
                body(titleEn, {badge(badgeEn), paragraph(textEn)}));
}

}  // namespace

// The full preview: one high-priority update card with four bullets, then three goal cards, so
// newsCardKeys gives the update key for news and the three goal keys, in this order, for goals.
QByteArray previewFeed() {
    const QJsonArray cards{
        card("update-2-6-48", "update", "high",
             body(QStringLiteral("Version 2.6.48 ist da"),
                  {badge(QStringLiteral("Update")),
                   bullets({QStringLiteral("Der Hörschutz-Bericht ist jetzt eine Seite im Menü."),
                            QStringLiteral("Das Menü hat Neuigkeiten, Ziele, Tastenkürzel, Einstellungen und Hilfe."),
                            QStringLiteral("Die Anmeldung merkt sich deine Adresse."),
                            QStringLiteral("Bei tiefen Bässen senkt die Regelung nicht mehr zu stark ab.")})}),
             body(QStringLiteral("Version 2.6.48 is here"),
                  {badge(QStringLiteral("Update")),
                   bullets({QStringLiteral("The hearing report is a page of the menu now."),
                            QStringLiteral("The menu has news, goals, shortcuts, settings and help."),
                            QStringLiteral("Signing in remembers your address."),
                            QStringLiteral("Deep bass is no longer turned down too far.")})})),
        goal("goal-per-app", QStringLiteral("Jede App für sich regeln"), QStringLiteral("Level every app on its own"),
             QStringLiteral("In Arbeit"), QStringLiteral("In progress"),
             QStringLiteral("Sonvari soll auf Windows jede App einzeln messen und regeln, damit Spiel, Anruf, Video und "
                            "Musik zusammen perfekt abgestimmt sind, ohne dass du an einem Regler drehst."),
             QStringLiteral("On Windows, Sonvari is to measure and level every app on its own, so that a game, a "
                            "call, a video and music sit together perfectly without you touching a slider.")),
        goal("goal-integration", QStringLiteral("In Anwendungen eingebaut"), QStringLiteral("Built into applications"),
             QStringLiteral("Geplant"), QStringLiteral("Planned"),
             QStringLiteral("Langfristig soll Sonvari direkt in Programme und Geräte eingebaut werden, gemeinsam mit "
                            "den Herstellern."),
             QStringLiteral("In the long run Sonvari is to be built straight into programs and devices, together "
                            "with the companies that make them.")),
        goal("goal-tv", QStringLiteral("Auf den Fernseher und weiter"), QStringLiteral("Onto the television and beyond"),
             QStringLiteral("Geplant"), QStringLiteral("Planned"),
             QStringLiteral("Das große Ziel ist Sonvari auf dem Fernseher und auf weiteren Systemen, nicht nur auf "
                            "Windows."),
             QStringLiteral("The big goal is Sonvari on the television and on further systems, not only on Windows.")),
    };
    return QJsonDocument(QJsonObject{{"ok", true}, {"cards", cards}}).toJson(QJsonDocument::Compact);
}

// The smaller feed of the news line: an update card and a goal card that reuses the key
// "goal-per-app" of the full feed but holds only its badge, which is why it is built with card
// directly, since goal always adds a paragraph.
QByteArray newsLinePreviewFeed() {
    const QJsonArray cards{
        card("update-2-6-50", "update", "high",
             body(QStringLiteral("Version 2.6.50 ist da: Neuigkeiten stehen jetzt als ruhige Zeile im Hauptfenster"),
                  {badge(QStringLiteral("Update")),
                   bullets({QStringLiteral("Der Punkt am Menü leuchtet nur noch, wenn etwas neu ist."),
                            QStringLiteral("Eine Seite gilt nach einer Sekunde als gelesen, ganz ohne Klick."),
                            QStringLiteral("Neue Nachrichten kommen auch nach dem Ruhezustand sofort an.")})}),
             body(QStringLiteral("Version 2.6.50 is here: news now shows as one quiet line in the main window"),
                  {badge(QStringLiteral("Update")),
                   bullets({QStringLiteral("The dot on the menu only lights when something is new."),
                            QStringLiteral("A page counts as read after one second, no click needed."),
                            QStringLiteral("New messages arrive right after sleep, too.")})})),
        card("goal-per-app", "goal", "low",
             body(QStringLiteral("Jede App für sich regeln"), {badge(QStringLiteral("In Arbeit"))}),
             body(QStringLiteral("Level every app on its own"), {badge(QStringLiteral("In progress"))})),
    };
    // Compact output puts the whole feed on one line with no whitespace between tokens.
    return QJsonDocument(QJsonObject{{"ok", true}, {"cards", cards}}).toJson(QJsonDocument::Compact);
}

}  // namespace SvCard
