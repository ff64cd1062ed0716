/*
 * Builds a ZIP archive front to back on a device that is written in order, without seeking.
 * addFile compresses one file in memory, writes its local header and data, and keeps an Entry of
 * what it wrote. finish turns those entries into the central directory and the end records, so it
 * has to come last. The running count of written bytes supplies the offsets, which therefore count
 * from where the writer began. MiniZIP::archive takes the same steps over a memory buffer and
 * turns a false return into an exception.
 */
#include "core/ZipWriter.h"

#include "core/RedactedPreview.h"

#include <QBuffer>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace {

constexpr quint32 kLocalHeaderSignature = 0x04034b50;
constexpr quint32 kCentralHeaderSignature = 0x02014b50;
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kZip64EndSignature = 0x06064b50;
constexpr quint32 kZip64LocatorSignature = 0x07064b50;
constexpr quint16 kZip64ExtraTag = 0x0001;
constexpr quint16 kVersionClassic = 20;
constexpr quint16 kVersionZip64 = 45;
constexpr quint16 kMadeByUnix = 3 << 8;
constexpr quint16 kFlagUtf8Name = 1 << 11;
constexpr quint16 kMethodStored = 0;
constexpr quint16 kMethodDeflated = 8;
constexpr quint32 kMax32 = 0xFFFFFFFF;
constexpr quint16 kMax16 = 0xFFFF;
// A regular file readable and writable by its owner only, as Unix stores it
// in the upper half of the external attributes.
constexpr quint32 kOwnerOnlyFileAttributes = quint32(0100600) << 16;
// zlib counts in 32 bits: larger inputs go through in pieces.
constexpr qsizetype kZlibPiece = qsizetype(1) << 30;

// Collects header fields in the byte order ZIP prescribes, whatever the host's own. Each call
// appends exactly the width it names, so the sequence of calls is the record's layout: a u16 in
// place of a u32 would shift everything after it.
class LittleEndian {
public:
    void u16(quint16 value) { append(value); }
    void u32(quint32 value) { append(value); }
    void u64(quint64 value) { append(value); }
    void bytes(const QByteArray& value) { m_bytes += value; }
    QByteArray take() { return std::move(m_bytes); }

private:
    template <class T>
    void append(T value)
    {
        // Swapped as a number first, then copied as bytes: 0x04034b50 is appended as 50 4b 03 04,
        // which starts with the letters PK.
        const T little = qToLittleEndian(value);
        m_bytes.append(reinterpret_cast<const char*>(&little), sizeof little);
    }
    QByteArray m_bytes;
};

// Raw deflate (no zlib header), as PKZip stores it.
bool deflateRawly(const QByteArray& input, QByteArray* output)
{
    z_stream stream{};
    // The negative window size makes zlib leave out its own header and checksum; the ZIP headers
    // carry the CRC instead.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    output->resize(qsizetype(deflateBound(&stream, uLong(input.size()))));
    qsizetype read = 0;
    qsizetype written = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        const qsizetype inPiece = std::min(input.size() - read, kZlibPiece);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.constData() + read));
        stream.avail_in = uInt(inPiece);
        // deflateBound's figure is meant for a single deflate call. Input fed in pieces may need
        // more, so a full buffer grows by 64 KiB and the loop goes on.
        if (written == output->size())
            output->resize(output->size() + (qsizetype(1) << 16));
        const qsizetype outPiece = std::min(output->size() - written, kZlibPiece);
        stream.next_out = reinterpret_cast<Bytef*>(output->data() + written);
        stream.avail_out = uInt(outPiece);
        // Z_FINISH may come only with the piece that ends the input. If each call takes its whole
        // piece, 2.5 GiB go in as 1, 1 and 0.5 GiB and the third call finishes the stream. Empty
        // input finishes in the first round, and rounds that just drain output keep the flag.
        const bool last = read + inPiece == input.size();
        status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
        // zlib leaves in avail_in and avail_out what it did not use, so the differences are this
        // round's progress; unread input is offered again in the next round.
        read += inPiece - qsizetype(stream.avail_in);
        written += outPiece - qsizetype(stream.avail_out);
        if (status == Z_BUF_ERROR)  // no progress possible without more room
            status = Z_OK;
    }
    // Released before the status is looked at, so that a failed run frees zlib's state too.
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return false;
    // Cut from the estimated to the real length, which addFile compares with the input's.
    output->resize(written);
    return true;
}

// Names beyond ASCII are flagged as UTF-8, or readers take them for CP437.
bool isUtf8Name(const QByteArray& name)
{
    return std::any_of(name.cbegin(), name.cend(), [](char c) { return (uchar(c) & 0x80) != 0; });
}

// Packs local time into two 16-bit fields: hour, minute and halved seconds in 5, 6 and 5 bits, and
// years since 1980, month and day in 7, 4 and 5. For 2024-03-05 14:30:21 the time is 28672 + 960 +
// 10 = 29642 and the date 22528 + 96 + 5 = 22629; the odd second is lost.
void dosDateTime(const QDateTime& modified, quint16* time, quint16* date)
{
    // Converted before the range check, since the local year can differ from the year in the given
    // time zone.
    QDateTime local = modified.toLocalTime();
    // The format starts in 1980 and ends in 2107.
    if (!local.isValid() || local.date().year() < 1980)
        local = QDateTime(QDate(1980, 1, 1), QTime(0, 0));
    else if (local.date().year() > 2107)
        local = QDateTime(QDate(2107, 12, 31), QTime(23, 59, 58));
    const QDate d = local.date();
    const QTime t = local.time();
    *time = quint16((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2));
    *date = quint16(((d.year() - 1980) << 9) | (d.month() << 5) | d.day());
}

// The caller writes the signature before these fields and the sizes after them. `zip64` has to
// agree with whether the caller also adds the ZIP64 extra field.
void writeEntryFields(LittleEndian& header, const ZipWriter::Entry& entry, bool zip64)
{
    // From the version needed to extract to the CRC: the same in the local
    // and the central header.
    header.u16(zip64 ? kVersionZip64 : kVersionClassic);
    header.u16(isUtf8Name(entry.name) ? kFlagUtf8Name : 0);
    header.u16(entry.method);
    header.u16(entry.dosTime);
    header.u16(entry.dosDate);
    header.u32(entry.crc);
}

} // namespace

quint32 ZipWriter::crc32(QByteArrayView bytes)
{
    // The inner call yields zlib's starting value. The length is a size_t, so the input needs no
    // cutting into pieces as in deflateRawly.
    return quint32(crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), size_t(bytes.size())));
}

// Returns false in every case, so that callers can note a failure and leave in one statement.
bool ZipWriter::fail(ZipWriterErrorCode code, const QString& message, QString* error)
{
    m_errorCode = code;
    if (error)
        *error = message;
    return false;
}

bool ZipWriter::write(const QByteArray& bytes, QString* error)
{
    // A short write is a failure as well. m_offset moves only after the whole block was taken,
    // because later headers are located by it.
    if (m_device.write(bytes) != bytes.size())
        return fail(ZipWriterErrorCode::writeFailed, m_device.errorString(), error);
    m_offset += quint64(bytes.size());
    return true;
}

// The name, the count and the sizes are checked before anything of the entry is written. The entry
// joins the list only after its header and data are both out, so the central directory does not
// name a file that was cut short.
bool ZipWriter::addFile(const QString& name, const QByteArray& content, const QDateTime& modified, QString* error)
{
    Entry entry;
    entry.name = name.toUtf8();
    // The name's length field has 16 bits: a longer name would be cut.
    if (entry.name.size() > kNameLimit) {
        return fail(ZipWriterErrorCode::nameTooLong,
                    QStringLiteral("the entry name %1… is %2 bytes long; at most %3 fit")
                        .arg(RedactedPreview::left(name, 40))
                        .arg(entry.name.size())
                        .arg(kNameLimit),
                    error);
    }
    // Checked before the new entry is added: with 65,534 entries listed the next one is refused,
    // which keeps the count below the marker 0xFFFF.
    if (!m_options.allowZip64 && m_entries.size() >= kClassicEntryLimit) {
        return fail(ZipWriterErrorCode::tooManyEntries,
                    QStringLiteral("an archive without ZIP64 holds at most %1 entries").arg(kClassicEntryLimit), error);
    }
    entry.size = quint64(content.size());
    entry.crc = crc32(content);
    // The central directory points at the local header, so the offset is taken before any of that
    // header is written.
    entry.offset = m_offset;
    dosDateTime(modified, &entry.dosTime, &entry.dosDate);
    QByteArray deflated;
    if (!m_options.storeOnly && !deflateRawly(content, &deflated))
        return fail(ZipWriterErrorCode::compressFailed, QStringLiteral("cannot compress %1").arg(name), error);
    // Deflating has to save at least one byte. An empty file deflates to more than nothing and is
    // therefore stored.
    const bool store = m_options.storeOnly || deflated.size() >= content.size();
    entry.method = store ? kMethodStored : kMethodDeflated;
    entry.compressedSize = quint64(store ? content.size() : deflated.size());

    // A size of exactly 0xFFFFFFFF already needs ZIP64, as that value is the marker. The offset
    // plays no part here, because the local header has no field for it.
    const bool zip64 = entry.size >= kMax32 || entry.compressedSize >= kMax32;
    if (!m_options.allowZip64 && (zip64 || entry.offset >= kClassicSizeLimit)) {
        return fail(ZipWriterErrorCode::tooLarge,
                    QStringLiteral("%1 does not fit an archive without ZIP64: sizes and offsets stay below 4 GiB")
                        .arg(name),
                    error);
    }
    LittleEndian header;
    header.u32(kLocalHeaderSignature);
    writeEntryFields(header, entry, zip64);
    // Once one size outgrows its field, both are marked and both follow in the extra field.
    header.u32(zip64 ? kMax32 : quint32(entry.compressedSize));
    header.u32(zip64 ? kMax32 : quint32(entry.size));
    header.u16(quint16(entry.name.size()));
    // Tag and length take 4 bytes, the two 64-bit sizes 16.
    header.u16(zip64 ? 20 : 0);
    header.bytes(entry.name);
    if (zip64) {
        header.u16(kZip64ExtraTag);
        header.u16(16);
        // The full size comes first here, the reverse of the 32-bit fields above.
        header.u64(entry.size);
        header.u64(entry.compressedSize);
    }
    if (!write(header.take(), error) || !write(store ? content : deflated, error))
        return false;
    m_entries.append(entry);
    return true;
}

// The directory's own size and place are known only once its headers are written, so a refusal for
// its size comes after they have gone to the device.
bool ZipWriter::finish(QString* error)
{
    const quint64 directoryOffset = m_offset;
    for (const Entry& entry : m_entries) {
        // Unlike the local header, this one lists just the values that outgrew their fields, in
        // the order size, compressed size, offset. A 5 GiB file deflated to 1 GiB at offset 0 adds
        // 8 bytes, and the extra field is 4 + 8 = 12 bytes long.
        LittleEndian extra;
        if (entry.size >= kMax32)
            extra.u64(entry.size);
        if (entry.compressedSize >= kMax32)
            extra.u64(entry.compressedSize);
        if (entry.offset >= kMax32)
            extra.u64(entry.offset);
        const QByteArray zip64Values = extra.take();
        const bool zip64 = !zip64Values.isEmpty();
        LittleEndian header;
        header.u32(kCentralHeaderSignature);
        header.u16(m_options.unixModes ? quint16(kMadeByUnix | kVersionZip64) : kVersionClassic);
        writeEntryFields(header, entry, zip64);
        header.u32(entry.compressedSize >= kMax32 ? kMax32 : quint32(entry.compressedSize));
        header.u32(entry.size >= kMax32 ? kMax32 : quint32(entry.size));
        header.u16(quint16(entry.name.size()));
        header.u16(zip64 ? quint16(4 + zip64Values.size()) : 0);
        header.u16(0);  // comment
        header.u16(0);  // disk
        header.u16(0);  // internal attributes
        header.u32(m_options.unixModes ? kOwnerOnlyFileAttributes : 0);
        header.u32(entry.offset >= kMax32 ? kMax32 : quint32(entry.offset));
        header.bytes(entry.name);
        if (zip64) {
            header.u16(kZip64ExtraTag);
            header.u16(quint16(zip64Values.size()));
            header.bytes(zip64Values);
        }
        if (!write(header.take(), error))
            return false;
    }
    const quint64 directorySize = m_offset - directoryOffset;
    const quint64 count = quint64(m_entries.size());
    const bool zip64 = count >= kMax16 || directorySize >= kMax32 || directoryOffset >= kMax32;
    if (zip64 && !m_options.allowZip64) {
        return fail(ZipWriterErrorCode::tooLarge,
                    QStringLiteral("the archive does not fit without ZIP64: its directory would start or end beyond 4 GiB"),
                    error);
    }
    LittleEndian end;
    if (zip64) {
        const quint64 zip64EndOffset = m_offset;
        end.u32(kZip64EndSignature);
        // Two 16-bit, two 32-bit and four 64-bit fields follow: 4 + 8 + 32 = 44.
        end.u64(44);  // the size of the rest of this record
        end.u16(kMadeByUnix | kVersionZip64);
        end.u16(kVersionZip64);
        end.u32(0);  // this disk
        end.u32(0);  // the directory's disk
        // Once for this disk and once for the whole archive, which are the same here.
        end.u64(count);
        end.u64(count);
        end.u64(directorySize);
        end.u64(directoryOffset);
        // The locator stands directly before the classic end record, where readers look for it,
        // and leads them back to the ZIP64 record above.
        end.u32(kZip64LocatorSignature);
        end.u32(0);
        end.u64(zip64EndOffset);
        end.u32(1);  // disks
    }
    end.u32(kEndSignature);
    end.u16(0);
    end.u16(0);
    // With ZIP64 all four fields hold markers, even those whose value would have fitted.
    end.u16(zip64 ? kMax16 : quint16(count));
    end.u16(zip64 ? kMax16 : quint16(count));
    end.u32(zip64 ? kMax32 : quint32(directorySize));
    end.u32(zip64 ? kMax32 : quint32(directoryOffset));
    end.u16(0);  // comment
    return write(end.take(), error);
}

namespace MiniZIP {

QByteArray archive(const QList<Entry>& entries)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    ZipWriter zip(buffer, ZipWriter::Options{.storeOnly = true, .allowZip64 = false, .unixModes = false});
    QString error;
    for (const Entry& entry : entries) {
        // The invalid time stamp becomes the format's first day, so the bytes depend on the
        // entries alone and not on when they are packed.
        if (!zip.addFile(entry.path, entry.data, QDateTime(), &error))
            throw ZipWriterError(zip.errorCode(), error);
    }
    if (!zip.finish(&error))
        throw ZipWriterError(zip.errorCode(), error);
    buffer.close();
    return bytes;
}

}  // namespace MiniZIP
