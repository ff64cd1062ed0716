import QtQuick
import Tovimble

// Root view of the main window: first-run setup or the chat shell.
Item {
    required property AppCoordinator coordinator
}
