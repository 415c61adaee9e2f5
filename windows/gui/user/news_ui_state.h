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
    // A tour is under way that the first-start deferral does not hold back
    // (a tour started later, or one armed for the first show).
    static bool tourRunsWithoutDeferral(const UserWindow& window);
};
