// The host's fonts in Qt: the Windows UI font's role, its symbols and its
// emoji are filled by the host's stand-ins, for the families the program asks
// for and for Qt's own default.
#include <QApplication>
#include <QFont>
#include <QFontInfo>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include "platform/hostroot.h"
#include "platform/qt/fonts.h"
#include "qt_app.h"
#include "sv_test.h"

namespace {

// The font a piece of text is drawn with (its first glyph run), and whether
// that font has a real glyph for it.
QString drawnWith(const QString& text, const QFont& font, bool* hasGlyph = nullptr) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.isEmpty()) return QString();
    if (hasGlyph) *hasGlyph = !runs.first().glyphIndexes().isEmpty() && runs.first().glyphIndexes().first() != 0;
    return runs.first().rawFont().familyName();
}

class HostFonts : public svtest::HostRootTest {
protected:
    void SetUp() override {
        svtest::HostRootTest::SetUp();
        svtest::ensureQtApp();
    }
};

TEST_F(HostFonts, TheUiFontIsTheDefaultAndStandsInForSegoeUi) {
    EXPECT_EQ(QFontInfo(QApplication::font()).family(), QLatin1String(sv::qt::kHostUiFontFamily));
    EXPECT_EQ(QFontInfo(QFont(QStringLiteral("Segoe UI"))).family(), QLatin1String(sv::qt::kHostUiFontFamily));
    QFont bold(QStringLiteral("Segoe UI"));
    bold.setPixelSize(12);
    bold.setWeight(QFont::Bold);
    EXPECT_EQ(QFontInfo(bold).family(), QLatin1String(sv::qt::kHostUiFontFamily));
    EXPECT_TRUE(QFontInfo(bold).bold());
}

TEST_F(HostFonts, SignsKeepTheirTextFormAndEmojiComeFromTheEmojiFont) {
    struct Case {
        const char* text;
        const char* family;
    };
    const Case cases[] = {
        {"Auto Level", sv::qt::kHostUiFontFamily},
        {"\u201EAuto-Pegel\u201C", sv::qt::kHostUiFontFamily},
        {"\u2139", sv::qt::kHostSymbolFontFamily},
        {"\u26A0", sv::qt::kHostSymbolFontFamily},
        {"\u2715", sv::qt::kHostSymbolFontFamily},
        {"\xF0\x9F\x94\x8A", sv::qt::kHostEmojiFontFamily},
    };
    QFont font = QApplication::font();
    font.setPixelSize(13);
    for (const Case& c : cases) {
        bool hasGlyph = false;
        EXPECT_EQ(drawnWith(QString::fromUtf8(c.text), font, &hasGlyph), QLatin1String(c.family)) << c.text;
        EXPECT_TRUE(hasGlyph) << c.text;
    }
}

// The configuration lives in the host's font folder and names the stand-ins.
// (The application object, and with it fontconfig, was made in the root of
// an earlier test: this writes the file again in this test's root.)
TEST_F(HostFonts, TheConfigurationIsTheHostsOwn) {
    sv::qt::useHostFonts();
    const QByteArray file = qgetenv("FONTCONFIG_FILE");
    EXPECT_EQ(file.toStdString(), sv::host::pathIn("Windows/Fonts/fonts.conf").string());
    const std::optional<std::string> text = sv::host::readFile(file.toStdString());
    ASSERT_TRUE(text);
    for (const char* family : {"Segoe UI", sv::qt::kHostUiFontFamily, sv::qt::kHostSymbolFontFamily,
                               sv::qt::kHostEmojiFontFamily, "/etc/fonts/fonts.conf"})
        EXPECT_NE(text->find(family), std::string::npos) << family;
}

}  // namespace
