#pragma once
// Shared by the update tests: a user who answers the checker's message boxes,
// installer files of a given size, and signatures for them.
#include <QApplication>
#include <QByteArray>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/wintrust.h"
#include "sv_test.h"

namespace svtest {

// An installer: the executable header and then a pattern, `size` bytes in all.
inline QByteArray installerBytes(qint64 size, const char* head = "MZ") {
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    for (qint64 i = 0; i < 2 && i < size; ++i) bytes[i] = head[i];
    return bytes;
}

// Records `content` as signed by `signer` on the simulated PC.
inline void signContent(const QByteArray& content, const std::string& signer) {
    TempDir tmp;
    {
        std::ofstream out(tmp.path() / "signed", std::ios::binary);
        out.write(content.constData(), content.size());
    }
    ASSERT_TRUE(sv::host::signFile(tmp.path() / "signed", signer));
}

// Answers every message box that runs modally while it lives: by the box's
// object name the button with the given text, else the box's escape or
// first button. Remembers each box it saw.
class ModalAnswers : public QObject {
public:
    struct Seen {
        QString name;
        QString title;
        QString text;
        QString informative;
        QStringList buttons;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool parentVisible = false;
    };

    ModalAnswers() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }
    void answer(const QString& boxName, const QString& buttonText) { answers_[boxName] = buttonText; }
    const std::vector<Seen>& seen() const { return seen_; }
    int count(const QString& boxName) const {
        int n = 0;
        for (const Seen& s : seen_) n += s.name == boxName;
        return n;
    }

private:
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        Seen s;
        s.name = box->objectName();
        s.title = box->windowTitle();
        s.text = box->text();
        s.informative = box->informativeText();
        s.icon = box->icon();
        s.parentVisible = box->parentWidget() && box->parentWidget()->isVisible();
        QAbstractButton* choice = nullptr;
        for (QAbstractButton* b : box->buttons()) {
            s.buttons << b->text();
            auto it = answers_.find(s.name);
            if (it != answers_.end() && b->text() == it->second) choice = b;
        }
        seen_.push_back(s);
        if (!choice) choice = box->escapeButton() ? box->escapeButton() : box->buttons().value(0);
        if (choice) choice->click();
    }

    QTimer timer_;
    std::map<QString, QString> answers_;
    std::vector<Seen> seen_;
};

}  // namespace svtest
