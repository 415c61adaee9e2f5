#pragma once
// Shared by the page tests: a fresh host root with the application object,
// the version the program sets, and a listener for the pages' log lines.
#include <QCoreApplication>
#include <QSettings>
#include <QDir>
#include <QImage>
#include <QScrollArea>
#include <QString>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "app/program_log.h"
#include "sv_test.h"
#include "tests/ui/widgets_support.h"
#include "tests/ui/window_view_support.h"
#include "windows/window/user_window.h"
#include "widgets/page_chrome.h"
#include "widgets/theme.h"

namespace svtest {

class PageTest : public HostRootTest {
protected:
    void SetUp() override {
        HostRootTest::SetUp();
        ensureQtApp();
        previousVersion = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("2.6.50"));
    }
    void TearDown() override {
        QCoreApplication::setApplicationVersion(previousVersion);
        HostRootTest::TearDown();
    }

    // A log callable that keeps the lines.
    LogCallback listen() {
        return [this](const QString& line) { lines.push_back(line.toStdString()); };
    }
    int countLines(const std::string& line) const {
        int n = 0;
        for (const std::string& l : lines) n += l == line;
        return n;
    }

    // The page as the page panel shows it: 380 px wide with 20 px side
    // margins on the panel's background, scrolled to the top; written as a PNG
    // into SV_PAGE_PICTURES when that folder is given, for a look by eye.
    static QImage picture(QWidget& page, const QString& name, int height = 568) {
        PageSurface panel;
        panel.resize(380, height);
        auto* scroll = new QScrollArea(&panel);
        scroll->setGeometry(20, 0, 340, height);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}") + scrollBarStyle());
        scroll->viewport()->setAutoFillBackground(false);
        QWidget* oldParent = page.parentWidget();
        scroll->setWidget(&page);
        panel.show();
        QCoreApplication::processEvents();
        QImage image(panel.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        panel.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        const QString dir = qEnvironmentVariable("SV_PAGE_PICTURES");
        if (!dir.isEmpty()) image.save(QDir(dir).filePath(name + QStringLiteral(".png")));
        scroll->takeWidget();
        page.setParent(oldParent);
        return image;
    }

    std::vector<std::string> lines;
    QString previousVersion;
};

// The main window as the program builds it, its tick stopped.
class PageWindowTest : public PageTest {
protected:
    void SetUp() override {
        PageTest::SetUp();
        answerFirstStartQuestions();
        // A user past the first-start tour, which would cover the window.
        QSettings(QStringLiteral("Sonvari"), QStringLiteral("Sonvari"))
            .setValue(QStringLiteral("tour/seenVersion"), QStringLiteral("2.6.50"));
        window = std::make_unique<UserWindow>();
        if (window->tickTimer) window->tickTimer->stop();
    }
    void TearDown() override {
        window.reset();
        PageTest::TearDown();
    }
    std::unique_ptr<UserWindow> window;
};

}  // namespace svtest
