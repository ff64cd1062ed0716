#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

// Knows where the boot images belong, whether the two required ones are
// there, and writes the report that says which is missing and how to make
// it. Main thread only.
class LinuxBootManager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")
    Q_PROPERTY(bool isReady READ isReady NOTIFY isReadyChanged)
    Q_PROPERTY(QString vmDirectory READ vmDirectory CONSTANT)

public:
    // `vmDirectory` empty: the bundled folder when it holds both required
    // images, else "v2/LinuxVM" of the data folder.
    explicit LinuxBootManager(const QString& vmDirectory = {}, const QString& resourceDirectory = {},
                              QObject* parent = nullptr);

    bool isReady() const { return m_isReady; }
    QString vmDirectory() const { return m_vmDirectory; }

    // The report, one line per fact, and a fresh isReady.
    Q_INVOKABLE QString checkBootImages();

signals:
    void isReadyChanged();

private:
    void refreshReady();

    bool m_isReady = false;
    QString m_vmDirectory;
};
