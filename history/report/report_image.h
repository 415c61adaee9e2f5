#pragma once
// The report as a stand-alone picture for sharing (a 720 x 572 card drawn at
// twice the resolution), the program icon as PNG bytes for the workbook, and
// the safe writing of either to a file.
#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QString>

#include "app/i18n_tables.h"
#include "app/save_file.h"
#include "history/report/report_view.h"

// The program icon beside the executable.
QString applicationIconPath();

// The finished card: icon (when `iconPath` loads) and name, heading and
// period, the whole report with its footnote, version and web address.
QImage renderReportImage(const ReportView& view, const QFont& font, const i18n_main::Strings& texts,
                         const QString& iconPath = applicationIconPath());

// The icon of `iconPath` rendered at 192 x 192 as PNG bytes; empty when the
// file is missing or unreadable.
QByteArray iconPngFromFile(const QString& iconPath);
// iconPngFromFile of the program icon.
QByteArray applicationIconPng();

// The image as PNG under exactly `path`, written so that a failed or short
// write leaves no damaged file (writeFileAtomically). True when complete.
bool saveReportImage(const QImage& image, const QString& path);
