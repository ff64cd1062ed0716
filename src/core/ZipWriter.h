#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QList>
#include <QString>

// Writes a PKZip archive to a device, one whole file at a time: each entry
// deflated (stored when deflating does not make it smaller), owner-only
// Unix modes, and the ZIP64 records wherever a size, an offset or the
// number of entries outgrows the classic fields. Any unzip reads it.
class ZipWriter {
public:
    explicit ZipWriter(QIODevice& device) : m_device(device) {}

    // Adds a file at `name` (a path inside the archive, "/"-separated).
    // False, with the reason in `error`, when compressing or a write failed;
    // the archive is then unusable.
    bool addFile(const QString& name, const QByteArray& content, const QDateTime& modified, QString* error);
    // Writes the central directory; nothing may be added after it.
    bool finish(QString* error);

    int entryCount() const { return int(m_entries.size()); }

    // What the archive's headers record of one file.
    struct Entry {
        QByteArray name;
        quint16 method = 0;
        quint16 dosTime = 0;
        quint16 dosDate = 0;
        quint32 crc = 0;
        quint64 compressedSize = 0;
        quint64 size = 0;
        quint64 offset = 0;
    };

private:
    bool write(const QByteArray& bytes, QString* error);

    QIODevice& m_device;
    QList<Entry> m_entries;
    quint64 m_offset = 0;
};
