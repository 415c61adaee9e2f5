#pragma once
// The one painter of the hearing report: a ring gauge with the share of sound
// energy kept from the ear, three figure tiles and the chart of the level
// reduction over the period, optionally with a footnote. The page's canvas
// calls it on every frame of its reveal, the picture export once at full
// progress.
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVector>

#include <vector>

#include "history/report/report_view.h"

// The chart's own colour; the rest comes from the window palette.
inline const QColor kReportGreen{63, 217, 96};

// Height the report needs with and without the footnote.
constexpr double kReportHeightWithNote = 450.0;
constexpr double kReportHeight = 424.0;

// Paints `view` into `area`. progress (clamped to 0..1) reveals the gauge and
// the chart; 1.0 is the finished picture. The painter's state is changed and
// not restored.
void drawReport(QPainter& painter, const QRectF& area, const ReportView& view, const QString& chartTitle,
                bool footnote, double progress);
void drawDoseGauge(QPainter& painter, const QRectF& rect, double valuePercent, const QString& number,
                   const QString& unit, double progress);
// The chart's reduction per column (dB, each the mean of up to five columns
// around it that hold samples), 0 for a column without samples.
std::vector<float> reportChartLevels(const ReportView& view, int columns);
// A Catmull-Rom curve through the points, end points repeated.
QPainterPath smoothPath(const QVector<QPointF>& points);
// The painter's current font at a pixel size and numeric weight, without
// letter spacing.
QFont reportFont(const QPainter& painter, int pixelSize, int weight);
