#pragma once
// Small builders of feed JSON for the card and message centre tests.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace newstest {

inline QJsonObject paragraph(const QString& text) {
    return QJsonObject{{"kind", "paragraph"}, {"text", text}};
}

inline QJsonObject body(const QString& title, const QJsonArray& blocks = {paragraph("Hello")}) {
    return QJsonObject{{"title", title}, {"blocks", blocks}};
}

// A valid card of schema 1 with German content.
inline QJsonObject card(const QString& key, const QString& type = "info") {
    return QJsonObject{{"schemaVersion", 1}, {"key", key}, {"type", type}, {"content", QJsonObject{{"de", body("Titel")}}}};
}

inline QJsonObject withTargeting(QJsonObject c, const QJsonObject& targeting) {
    c["targeting"] = targeting;
    return c;
}

inline QJsonObject withBehavior(QJsonObject c, const QJsonObject& behavior) {
    c["behavior"] = behavior;
    return c;
}

inline QByteArray feed(const QJsonArray& cards) {
    return QJsonDocument(QJsonObject{{"ok", true}, {"cards", cards}}).toJson(QJsonDocument::Compact);
}

}  // namespace newstest
