#pragma once

class AppCoordinator;
class QQmlApplicationEngine;

// The windowed app: one coordinator and one main window for the whole run.
class TovimbleApp {
public:
    // Runs the app's event loop until the user quits; returns the status.
    static int main(int argc, char** argv);

    // Loads the main window into `engine` with the coordinator's objects as
    // its required properties. Returns false when the window cannot load.
    static bool loadMainWindow(QQmlApplicationEngine& engine, AppCoordinator& coordinator);
};
