#pragma once
// The window's news line: when it shows, what it says, and the one way to
// open the news page from outside the drawer (the line's "Read" link and the
// tray balloon). GUI thread only.
class UserWindow;

struct NewsUiState {
    // Shows the line while an important card is unread and nothing covers the
    // main view (a tour, the drawer, a page, the mini pill, the UI preview);
    // hides it otherwise. Creates the line on first need.
    static void refreshLine(UserWindow& window);
    // Watches the window, the drawer's scrim and the page panel (each once,
    // as they appear), so that showing or hiding one refreshes the line.
    static void ensureWatch(UserWindow& window);
    // Brings the window forward and opens the news page, after the tour when
    // one is due or runs.
    static void openNewsPage(UserWindow& window);
    // A first-start tour is due or runs: deferUntilTourEnd queues.
    static bool tourDeferring(const UserWindow& window);
    // A tour's steps or intro are on screen.
    static bool tourRunning(const UserWindow& window);
};
