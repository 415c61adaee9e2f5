/*
 * Paints the report as a shareable card image, turns the program icon into PNG bytes, and writes a
 * PNG to disk. renderReportImage draws a 720 x 572 card in logical units onto a 1440 x 1144 pixel
 * image. It paints the header itself, hands the body area to drawReport, and then draws the
 * footer. iconPngFromFile and saveReportImage both encode into an in-memory QBuffer first, so
 * nothing is returned or written unless the PNG encoding succeeds.
 */
#include "history/report/report_image.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QRadialGradient>

#include "app/deployment.h"
#include "app/save_file.h"
#include "history/report/report_drawing.h"
#include "widgets/theme.h"

// The icon is looked up in the executable's directory. A missing file gives a null pixmap, which
// the callers below check.
QString applicationIconPath() { return QCoreApplication::applicationDirPath() + QStringLiteral("/sonvari.ico"); }

QImage renderReportImage(const ReportView& view, const QFont& font, const i18n_main::Strings& texts,
                         const QString& iconPath) {
    QImage image(1440, 1144, QImage::Format_ARGB32_Premultiplied);
    // At ratio 2.0 the painter works in logical points, so the 720 x 572 card fills all 1440 x
    // 1144 pixels.
    image.setDevicePixelRatio(2.0);
    image.fill(QColor(0x0d, 0x11, 0x17));

    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    p.setFont(font);
    const QRectF card(0.0, 0.0, 720.0, 572.0);

    QLinearGradient background(QPointF(0.0, 0.0), QPointF(0.0, 572.0));
    background.setColorAt(0.0, QColor(0x10, 0x15, 0x1c));
    background.setColorAt(1.0, QColor(0x0d, 0x11, 0x17));
    p.fillRect(card, background);
    // Centred at the card's top middle (360 is half of 720), the glow fades to transparent at
    // radius 432.
    QRadialGradient glow(QPointF(360.0, 0.0), 432.0);
    glow.setColorAt(0.0, QColor(88, 166, 255, 15));
    glow.setColorAt(1.0, QColor(Qt::transparent));
    p.fillRect(card, glow);

    // The title starts at the left margin unless the icon draws: 40 + 26 icon width + 10 gap gives
    // 76.
    double titleX = 40.0;
    // The 128-pixel source keeps the 26-point, 52-pixel target sharp.
    const QPixmap icon = QIcon(iconPath).pixmap(QSize(128, 128));
    if (!icon.isNull()) {
        p.drawPixmap(QRectF(40.0, 26.0, 26.0, 26.0), icon, QRectF(icon.rect()));
        titleX = 76.0;
    }

    p.setFont(reportFont(p, 16, 700));
    p.setPen(ThemeColors::text);
    p.drawText(QRectF(titleX, 24.0, 300.0, 30.0), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Sonvari"));
    QFont heading = reportFont(p, 10, 600);
    heading.setLetterSpacing(QFont::AbsoluteSpacing, 2.0);
    p.setFont(heading);
    p.setPen(ThemeColors::muted);
    p.drawText(QRectF(360.0, 22.0, 320.0, 16.0), Qt::AlignRight | Qt::AlignVCenter, texts.reportTitle.toUpper());
    p.setFont(reportFont(p, 12, 400));
    p.setPen(ThemeColors::text);
    p.drawText(QRectF(360.0, 40.0, 320.0, 18.0), Qt::AlignRight | Qt::AlignVCenter, view.rangeText);

    // The body fills the space between the header and the separator: 78 + 450 = 528.
    drawReport(p, QRectF(40.0, 78.0, 640.0, 450.0), view, texts.reportReduction, true, 1.0);

    QPen separator(QColor(255, 255, 255, 18));
    separator.setWidthF(1.0);
    separator.setCapStyle(Qt::SquareCap);
    separator.setJoinStyle(Qt::BevelJoin);
    p.setPen(separator);
    // At ratio 2 the 1-point line centred on 528.5 covers device pixels 1056 to 1058 exactly.
    p.drawLine(QPointF(40.0, 528.5), QPointF(680.0, 528.5));
    p.setFont(reportFont(p, 10, 400));
    p.setPen(ThemeColors::muted);
    p.drawText(QRectF(40.0, 528.0, 360.0, 44.0), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Sonvari %1").arg(QCoreApplication::applicationVersion()));
    p.drawText(QRectF(360.0, 528.0, 320.0, 44.0), Qt::AlignRight | Qt::AlignVCenter,
               QString::fromLatin1(Sonvari::Deployment::kWebSiteHost));
    // Painting must end before the image is returned while the painter still holds it.
    p.end();
    return image;
}

QByteArray iconPngFromFile(const QString& iconPath) {
    // QIcon may return a smaller pixmap than asked, and a missing file gives a null one.
    const QPixmap pixmap = QIcon(iconPath).pixmap(QSize(192, 192), QIcon::Normal, QIcon::Off);
    if (pixmap.isNull()) return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) return {};
    // QIcon never scales a smaller image up; the sheet expects 192 pixels.
    QImage image = pixmap.toImage();
    if (image.size() != QSize(192, 192))
        image = image.scaled(QSize(192, 192), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!image.save(&buffer, "PNG")) return {};
    return bytes;
}

QByteArray applicationIconPng() { return iconPngFromFile(applicationIconPath()); }

bool saveReportImage(const QImage& image, const QString& path) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The PNG is encoded fully in memory before the file is touched; either failure reports false.
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return false;
    return writeFileAtomically(path, bytes);
}
