#include "app/ProcessEntry.h"

#include "platform/CrashHandler.h"
#include "core/SecretRedaction.h"
#include "app/SceneGraphBackend.h"
#include "app/TovimbleApp.h"
#include "daemon/DaemonEntry.h"
#include "evals/HeadlessEvals.h"
#include "settings/KeychainHelper.h"

#include <QCoreApplication>
#include <QTimer>

#include <qcoro/qcorotask.h>

QStringList launchArgumentsFrom(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

RunMode chooseRunMode(const QStringList& launchArguments)
{
    if (launchArguments.contains(QStringLiteral("--daemon"), Qt::CaseSensitive))
        return RunMode::daemon;
    if (launchArguments.contains(QStringLiteral("--eval"), Qt::CaseSensitive))
        return RunMode::evaluation;
    return RunMode::windowedApp;
}

namespace {

// The evaluation run is a task on the main event loop, which keeps serving
// it until the run ends with its own status.
int runEvaluationMode(int argc, char** argv, const QStringList& launchArguments)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tovimble"));
    // The evaluations' model calls and reports wait for the keyring's secrets.
    KeychainHelper::shared().loadStoredSecrets();
    QTimer::singleShot(0, &app, [&app, launchArguments] {
        QCoro::connect(runHeadlessEvals(launchArguments), &app, [](int status) { QCoreApplication::exit(status); });
    });
    return app.exec();
}

} // namespace

int runProcess(int argc, char** argv)
{
    CrashHandler::install();
    // The app's log (the terminal, the journal) is text that leaves it too.
    SecretRedaction::redactLogLines();
    const QStringList launchArguments = launchArgumentsFrom(argc, argv);
    // The window's start asks a child of its own which OpenGL renderer this
    // display has (see SceneGraphBackend).
    if (launchArguments == QStringList{QString::fromLatin1(SceneGraphBackend::kProbeArgument)})
        return SceneGraphBackend::runRendererProbe(argc, argv);
    switch (chooseRunMode(launchArguments)) {
    case RunMode::daemon:
        return runDaemon(argc, argv);
    case RunMode::evaluation:
        return runEvaluationMode(argc, argv, launchArguments);
    case RunMode::windowedApp:
        break;
    }
    return TovimbleApp::main(argc, argv);
}
