// A small desktop app the host-control tests drive from outside: one window
// with a named button, a text field and a check box. It reports on standard
// output exactly what reached it, one line each:
//   READY                  the window is shown and the field has the focus
//   PRESSED <button text>  a button was pressed (by its action or a click)
//   TEXT <field text>      the field's text changed (UTF-8)
//   CLICKED Entry          a mouse button went down on the text field
//   RAISED                 the window was put on top (after a "RAISE" line
//                          on standard input)
//   MOVED <x> <y>          the window was moved there (after a "MOVE x y"
//                          line on standard input)
// The first argument, when given, is the app's name (its WM_CLASS), so two
// of them can run as two apps.
// Run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 so the window is on the
// accessibility bus.
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

void report(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Reports mouse presses on the field: a press through the accessibility
// bus never makes one, a synthetic click does.
class ClickReporter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            report(QStringLiteral("CLICKED Entry"));
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString name = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("tovimble-hostctl-testapp");
    QApplication::setApplicationName(name);
    QApplication::setDesktopFileName(name);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Host Control Test ") + name);
    auto* layout = new QVBoxLayout(&window);
    auto* hello = new QPushButton(QStringLiteral("Say hello"), &window);
    auto* other = new QPushButton(QStringLiteral("Other \"button\"\nsecond line"), &window);
    auto* field = new QLineEdit(&window);
    field->setAccessibleName(QStringLiteral("Entry"));
    auto* check = new QCheckBox(QStringLiteral("Remember"), &window);
    layout->addWidget(hello);
    layout->addWidget(other);
    layout->addWidget(field);
    layout->addWidget(check);
    window.resize(360, 220);
    window.move(40, 40);

    QObject::connect(hello, &QPushButton::clicked, [hello] { report(QStringLiteral("PRESSED ") + hello->text()); });
    QObject::connect(other, &QPushButton::clicked, [] { report(QStringLiteral("PRESSED other")); });
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) { report(QStringLiteral("TEXT ") + text); });

    field->installEventFilter(new ClickReporter(field));
    auto* commands = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &window);
    QObject::connect(commands, &QSocketNotifier::activated, [&window, commands] {
        char buffer[256];
        const ssize_t size = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (size <= 0) {
            commands->setEnabled(false);
            return;
        }
        for (const QByteArray& line : QByteArray(buffer, int(size)).split('\n')) {
            const QList<QByteArray> words = line.trimmed().split(' ');
            if (words.first() == "RAISE") {
                window.raise();
                report(QStringLiteral("RAISED"));
            } else if (words.first() == "MOVE" && words.size() == 3) {
                window.move(words.at(1).toInt(), words.at(2).toInt());
                report(QStringLiteral("MOVED %1 %2").arg(window.x()).arg(window.y()));
            }
        }
    });

    window.show();
    window.activateWindow();
    field->setFocus();
    // Ready once the window is mapped and holds the keyboard focus.
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, [&window, field, poll] {
        if (window.isActiveWindow() && field->hasFocus()) {
            poll->stop();
            report(QStringLiteral("READY"));
        } else {
            window.activateWindow();
        }
    });
    poll->start(20);
    return app.exec();
}
