// Leaves an item in the keyring as an earlier run of the app would:
// tovimble_keyring_writer <service> <account> <value>. The process that
// reads it later has not seen the value.
#include "settings/KeychainHelper.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4)
        return 2;
    return KeychainHelper(arguments.at(1)).save(arguments.at(2), arguments.at(3).toUtf8()) ? 0 : 1;
}
