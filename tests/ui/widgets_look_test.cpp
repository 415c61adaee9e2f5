// The painted widgets keep their look: the ring at several gains, the level
// graph (live, frozen, with a caption, empty), the mini pill and the window's
// frame are compared with reference pictures under tests/ui/look_references.
// Painting may change how it gets there (cached layers, partial repaints);
// what it shows may differ only in the antialiasing of a few pixels.
//
// SV_WRITE_LOOK_REFERENCES=1 writes the pictures anew instead of comparing.
#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>
#include <cmath>
#include <functional>

#include "tests/ui/widgets_support.h"
#include "windows/window/mini_overlay.h"
#include "widgets/level_graph.h"
#include "widgets/lufs_ring.h"
#include "widgets/page_chrome.h"

namespace {

QString referencePath(const QString& name) {
    return QStringLiteral(SV_SOURCE_DIR "/tests/ui/look_references/") + name + QStringLiteral(".png");
}

bool writingReferences() { return qEnvironmentVariableIntValue("SV_WRITE_LOOK_REFERENCES") == 1; }

// Pixels whose channels differ by more than this count as changed; antialiased
// edges drawn through another path may move a little without counting.
constexpr int kChannelTolerance = 40;

int changedPixels(const QImage& a, const QImage& b) {
    int changed = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            if (std::abs(p.red() - q.red()) > kChannelTolerance || std::abs(p.green() - q.green()) > kChannelTolerance ||
                std::abs(p.blue() - q.blue()) > kChannelTolerance)
                ++changed;
        }
    return changed;
}

// Compares (or writes) one picture; at most `allowed` pixels may change.
void expectLook(const QString& name, const QImage& image, int allowed = 12) {
    const QString path = referencePath(name);
    if (writingReferences()) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(image.save(path, "PNG")) << path.toStdString();
        return;
    }
    QImage reference(path);
    ASSERT_FALSE(reference.isNull()) << "missing reference " << path.toStdString();
    reference = reference.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(reference.size(), image.size()) << name.toStdString();
    const int changed = changedPixels(reference, image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    EXPECT_LE(changed, allowed) << name.toStdString();
    if (changed > allowed) image.save(QDir::tempPath() + QStringLiteral("/look-") + name + QStringLiteral(".png"));
}

class WidgetLookTest : public ::testing::Test {
protected:
    void SetUp() override { svtest::ensureQtApp(); }
};

TEST_F(WidgetLookTest, RingAtSeveralGains) {
    const struct {
        const char* name;
        float gain;
    } cases[] = {{"ring_cut_deep", -12.0f}, {"ring_cut_9", -9.0f},     {"ring_cut_3", -3.0f}, {"ring_zero", -0.03f},
                 {"ring_boost_2", 2.0f},    {"ring_boost_6", 6.0f},    {"ring_boost_full", 14.0f}};
    for (const auto& c : cases) {
        LufsRing ring;
        ring.resize(170, 170);
        ring.gainDb = c.gain;
        ring.setAnimValue(std::clamp(c.gain / 12.0f, -1.0f, 1.0f));
        expectLook(QString::fromLatin1(c.name), svtest::paintWidget(ring));
    }
}

// A minute of loudness that swings through the plot, with a quiet gap.
void feedMinute(LevelGraph& graph) {
    for (int i = 0; i < 620; ++i) {
        const float in = (i > 300 && i < 318) ? -90.0f : -19.0f + 7.0f * std::sin(i * 0.045f) + 2.0f * std::sin(i * 0.31f);
        const float gain = std::clamp(-15.0f - in, -9.0f, 6.0f);
        graph.pushSample(in, in + gain);
    }
}

TEST_F(WidgetLookTest, GraphLiveFrozenCaptionedAndEmpty) {
    const std::function<void(LevelGraph&)> states[] = {
        [](LevelGraph& g) { g.setTargetLufs(-15.0f); },
        [](LevelGraph& g) {
            feedMinute(g);
            g.setTargetLufs(-15.0f);
        },
        [](LevelGraph& g) {
            feedMinute(g);
            g.setTargetLufs(-17.5f);
            g.setLegend(QStringLiteral("\u2713 Volume kept"), QColor(0x3fb950));
        },
        [](LevelGraph& g) {
            QList<float> in, out;
            for (int i = 0; i < 240; ++i) {
                in.append(-24.0f + 10.0f * std::sin(i * 0.05f));
                out.append(-18.0f + 1.5f * std::sin(i * 0.05f));
            }
            g.setHistory(in, out, -18.0f);
        },
    };
    const char* names[] = {"graph_empty", "graph_live", "graph_caption", "graph_frozen"};
    for (int i = 0; i < 4; ++i) {
        LevelGraph graph;
        graph.resize(344, 170);
        states[i](graph);
        expectLook(QString::fromLatin1(names[i]), svtest::paintWidget(graph));
    }
}

TEST_F(WidgetLookTest, PillReadingsAndMarks) {
    const struct {
        const char* name;
        float gain;
        bool active;
        int mark;
    } cases[] = {{"pill_cut", -6.3f, true, 0},     {"pill_boost", 4.0f, true, 0}, {"pill_zero", 0.0f, true, 0},
                 {"pill_off", -3.0f, false, 0},    {"pill_kept", -2.0f, true, 2}, {"pill_waiting", 1.0f, true, 1}};
    for (const auto& c : cases) {
        MiniOverlay pill;
        pill.setReading(c.gain, c.active);
        pill.setAdoptMark(c.mark);
        expectLook(QString::fromLatin1(c.name), svtest::paintWidget(pill));
    }
}

TEST_F(WidgetLookTest, WindowFrame) {
    QImage image(380, 620, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter painter(&image);
    paintWindowFrame(painter, image.rect());
    painter.end();
    expectLook(QStringLiteral("window_frame"), image);
}

}  // namespace
