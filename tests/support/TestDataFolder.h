#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

// Points XDG_DATA_HOME at a fresh temporary folder for the fixture's life,
// so the data folder of every store resolves inside it.
class TestDataFolder {
public:
    TestDataFolder() : m_previous(qgetenv("XDG_DATA_HOME"))
    {
        qputenv("XDG_DATA_HOME", m_dir.path().toLocal8Bit());
    }
    ~TestDataFolder() { qputenv("XDG_DATA_HOME", m_previous); }
    TestDataFolder(const TestDataFolder&) = delete;
    TestDataFolder& operator=(const TestDataFolder&) = delete;

    QString path() const { return m_dir.path(); }
    // "<XDG_DATA_HOME>/Tovimble"
    QString appRoot() const { return m_dir.path() + QStringLiteral("/Tovimble"); }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};
