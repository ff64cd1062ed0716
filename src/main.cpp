/*
 * Imports the static QML plugin, then hands control to runProcess().
 */
#include "app/ProcessEntry.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(TovimblePlugin)

int main(int argc, char** argv)
{
    return runProcess(argc, argv);
}
