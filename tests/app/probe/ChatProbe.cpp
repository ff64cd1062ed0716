// The app's services without a window, on the data folder of the
// environment, with its argument ("/auto <request>", a question) typed into
// its chat as a person types it. It runs until it is killed.
#include "app/AppCoordinator.h"
#include "chat/ChatViewModel.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tovimble"));
    if (argc < 2)
        return 2;
    AppCoordinator coordinator;
    ChatViewModel* chat = coordinator.chatViewModel();
    if (!chat)
        return 3;
    chat->setInputText(QString::fromLocal8Bit(argv[1]));
    chat->send();
    return app.exec();
}
