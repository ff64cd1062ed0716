#pragma once

#include <QString>

class AppCoordinator;
class QQmlApplicationEngine;
class QWindow;

// The windowed app: one coordinator and one main window for the whole run.
class TovimbleApp {
public:
    // Runs the app's event loop until the user quits; returns the status.
    static int main(int argc, char** argv);

    // Loads the main window into `engine` with the coordinator's objects as
    // its required properties, the text cursor's blinking stopped while no
    // input comes (for the engine's life). Returns false when the window
    // cannot load.
    static bool loadMainWindow(QQmlApplicationEngine& engine, AppCoordinator& coordinator);
    // Before the first window: Qt Quick's software renderer when OpenGL is
    // only a software rasteriser (Mesa's llvmpipe where there is no GPU
    // driver), unless the environment names a backend. Answers whether it
    // chose the software renderer.
    static bool chooseSceneGraphBackend();
    static bool isSoftwareRasterizer(const QString& glRenderer);

    // The main window's place and size between runs ("v2/window.json").
    static QString windowStatePath();
    // Puts the window where it was left: its size never below the window's
    // minimum, and back on a screen when the saved place lies off every
    // screen. Nothing without a readable file.
    static void restoreWindowGeometry(QWindow& window, const QString& path);
    // Keeps the window's normal place and size and whether it is maximized;
    // false when the file could not be written.
    static bool saveWindowGeometry(const QWindow& window, const QString& path);
    // Restores the window's place, then keeps it: saved a moment after the
    // person stops moving or resizing it (so a crash keeps it too) and when
    // the app quits.
    static void keepWindowGeometry(QWindow& window, const QString& path);
    static constexpr int kGeometrySaveDelayMs = 1000;

    // What a second start says when another app holds the data folder and
    // does not answer.
    static QString dataFolderInUseMessage(const QString& folder, qint64 pid);
    // What the window's banner says when the data folder cannot be written.
    static QString readOnlyNotice(const QString& folder, const QString& reason);
    // What a start says when there is no data folder to open at all.
    static QString cannotStartMessage(const QString& folder, const QString& reason);
    // Says why the app stops, on stderr and in a window of its own.
    static void showStartFailure(const QString& text);
};
