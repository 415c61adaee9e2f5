// sonvari-icon: renders the program's mark (SVG) into the icon file that
// stands beside the program ("sonvari.ico"): one PNG-compressed image per
// size, as Windows reads icons since Vista, largest first so that a reader
// that takes only the first image gets the sharpest. A size may have a
// drawing of its own (SIZE=FILE): the smallest ones draw a few whole-pixel
// bars where the full mark's thirteen would melt into a blur.
//
// Usage: sonvari-icon MARK.svg OUT.ico [SIZE=DRAWING.svg...]
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QSvgRenderer>
#include <QtEndian>
#include <cstdio>
#include <map>
#include <memory>

namespace {

// The sizes Windows asks for: the notification area and small icons at 100 to
// 250 % display scale, the taskbar, Explorer's views; and 128 for the header
// logo, which renders the icon at 128 and scales it down.
constexpr int kSizes[] = {256, 128, 64, 48, 40, 32, 24, 20, 16};

QImage render(QSvgRenderer& svg, int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return image;
}

void put16(QByteArray& out, quint16 v) {
    v = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&v), 2);
}
void put32(QByteArray& out, quint32 v) {
    v = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}

// The icon file: its directory (6 bytes), one 16-byte entry per image, then
// the images as PNG. A width or height of 256 is written as 0.
QByteArray iconFile(const QList<QImage>& images) {
    QList<QByteArray> pngs;
    for (const QImage& image : images) {
        QByteArray png;
        QBuffer buffer(&png);
        if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return {};
        pngs.append(png);
    }
    QByteArray out;
    put16(out, 0);
    put16(out, 1);
    put16(out, static_cast<quint16>(images.size()));
    quint32 offset = 6 + 16 * static_cast<quint32>(images.size());
    for (qsizetype i = 0; i < images.size(); ++i) {
        out.append(static_cast<char>(images[i].width() >= 256 ? 0 : images[i].width()));
        out.append(static_cast<char>(images[i].height() >= 256 ? 0 : images[i].height()));
        out.append('\0');  // no palette
        out.append('\0');
        put16(out, 1);   // planes
        put16(out, 32);  // bits per pixel
        put32(out, static_cast<quint32>(pngs[i].size()));
        put32(out, offset);
        offset += static_cast<quint32>(pngs[i].size());
    }
    for (const QByteArray& png : pngs) out.append(png);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sonvari-icon MARK.svg OUT.ico [SIZE=DRAWING.svg...]\n");
        return 2;
    }
    auto load = [](const QString& path) {
        auto svg = std::make_shared<QSvgRenderer>(path);
        if (!svg->isValid()) {
            std::fprintf(stderr, "sonvari-icon: cannot read %s\n", qPrintable(path));
            return std::shared_ptr<QSvgRenderer>();
        }
        return svg;
    };
    const std::shared_ptr<QSvgRenderer> mark = load(QString::fromLocal8Bit(argv[1]));
    if (!mark) return 1;
    std::map<int, std::shared_ptr<QSvgRenderer>> own;
    for (int i = 3; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        bool ok = false;
        const int size = arg.section(QLatin1Char('='), 0, 0).toInt(&ok);
        if (!ok || !arg.contains(QLatin1Char('='))) {
            std::fprintf(stderr, "sonvari-icon: %s is not SIZE=DRAWING.svg\n", argv[i]);
            return 2;
        }
        if (!(own[size] = load(arg.section(QLatin1Char('='), 1)))) return 1;
    }
    QList<QImage> images;
    for (int size : kSizes) images.append(render(own.count(size) ? *own[size] : *mark, size));
    const QByteArray ico = iconFile(images);
    QSaveFile out(QString::fromLocal8Bit(argv[2]));
    if (ico.isEmpty() || !out.open(QIODevice::WriteOnly) || out.write(ico) != ico.size() || !out.commit()) {
        std::fprintf(stderr, "sonvari-icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
