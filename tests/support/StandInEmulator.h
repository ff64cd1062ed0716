#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

// Writes the shell script `text` as an executable `name` in `folder`, to
// stand in for QEMU (LinuxVMOptions::qemuProgram). Its path, or an empty
// string when it could not be written.
inline QString writeStandInEmulator(const QString& folder, const QString& name, const QByteArray& text)
{
    const QString path = QDir(folder).filePath(name);
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly) || script.write(text) != text.size())
        return {};
    script.close();
    if (!script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return {};
    return path;
}
