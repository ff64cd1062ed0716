#pragma once

#include "core/ComponentError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QIODevice>
#include <QList>
#include <QString>

enum class ZipWriterErrorCode { writeFailed, compressFailed, nameTooLong, tooLarge, tooManyEntries };

class ZipWriterError : public ComponentError<ZipWriterErrorCode> {
public:
    using ComponentError::ComponentError;
};

// Writes a PKZip archive to a device, one whole file at a time. By default
// each entry is deflated (stored when deflating does not make it smaller),
// with owner-only Unix modes and the ZIP64 records wherever a size, an
// offset or the number of entries outgrows the classic fields. Any unzip
// reads it. Names beyond ASCII carry the UTF-8 flag.
class ZipWriter {
public:
    struct Options {
        // Every entry stored as it is, never deflated.
        bool storeOnly = false;
        // Off: an archive that outgrows the classic fields is refused
        // (tooLarge, tooManyEntries) instead of getting ZIP64 records, for
        // readers that know only the classic layout.
        bool allowZip64 = true;
        // Off: no file modes, and the archive says it was made on no
        // particular system, as office packages are. Info-ZIP's unzip then
        // reads names as DOS code page text despite the UTF-8 flag: such
        // archives keep to ASCII names.
        bool unixModes = true;
    };

    // The classic fields' limits without ZIP64: sizes and offsets stay
    // below 0xFFFFFFFF and the count below 0xFFFF, the values that mark
    // ZIP64 records to a reader.
    static constexpr quint64 kClassicSizeLimit = 0xFFFFFFFF;
    static constexpr int kClassicEntryLimit = 0xFFFF - 1;
    static constexpr qsizetype kNameLimit = 0xFFFF;

    explicit ZipWriter(QIODevice& device) : m_device(device) {}
    ZipWriter(QIODevice& device, Options options) : m_device(device), m_options(options) {}

    // Adds a file at `name` (a path inside the archive, "/"-separated). An
    // invalid time stamp stands for none: 1980-01-01 00:00, the format's
    // first day. False, with the reason in `error` (and errorCode()), when
    // the name is longer than 65,535 bytes, the entry outgrows what the
    // options allow, or compressing or a write failed; the archive is then
    // unusable.
    bool addFile(const QString& name, const QByteArray& content, const QDateTime& modified, QString* error);
    // Writes the central directory; nothing may be added after it.
    bool finish(QString* error);

    int entryCount() const { return int(m_entries.size()); }
    // What the last failure was.
    ZipWriterErrorCode errorCode() const { return m_errorCode; }

    // The ZIP (and Ethernet) CRC-32; 0 for no bytes.
    static quint32 crc32(QByteArrayView bytes);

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
    bool fail(ZipWriterErrorCode code, const QString& message, QString* error);

    QIODevice& m_device;
    Options m_options;
    QList<Entry> m_entries;
    quint64 m_offset = 0;
    ZipWriterErrorCode m_errorCode = ZipWriterErrorCode::writeFailed;
};

// Packs named blocks into one archive in memory, every entry stored, with
// no time stamps and no ZIP64 records: the container of an office package.
namespace MiniZIP {

struct Entry {
    QString path;  // "/" between folders, no leading "/"
    QByteArray data;
};

// The archive bytes, entries in list order (the list may be empty). Throws
// ZipWriterError when the entries outgrow the classic fields.
QByteArray archive(const QList<Entry>& entries);

inline quint32 crc32(QByteArrayView bytes)
{
    return ZipWriter::crc32(bytes);
}

}  // namespace MiniZIP
