/*
 * Lets GoogleTest print QString and QByteArray values as text between double quotes.
 */
#pragma once
// GoogleTest prints Qt texts readably.
#include <QByteArray>
#include <QString>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
