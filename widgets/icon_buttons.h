#pragma once
// The 24 x 24 painted icon buttons of the main view: keep the present volume
// of an app, forget the kept volume, and the header's view toggles.
#include <QPushButton>

// The shared base: a flat, transparent 24 x 24 button that repaints its hover
// look when the mouse enters or leaves.
class IconButton : public QPushButton {
    Q_OBJECT
public:
    explicit IconButton(QWidget* parent = nullptr);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};

class AdoptButton : public IconButton {
    Q_OBJECT
public:
    explicit AdoptButton(QWidget* parent = nullptr);

    // 0 idle, 1 waiting for sound, 2 volume kept; the window sets it and repaints.
    int visualState = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class AdoptResetButton : public IconButton {
    Q_OBJECT
public:
    explicit AdoptResetButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class ViewToggleButton : public IconButton {
    Q_OBJECT
public:
    enum Kind { ToGraph = 0, ToRing = 1, Mini = 2, Menu = 3 };
    // The menu kind (3, and any other value) draws an unread dot while the
    // dynamic property "unread" is true.
    explicit ViewToggleButton(int kind, QWidget* parent = nullptr);

    int kind;

protected:
    void paintEvent(QPaintEvent* event) override;
};
