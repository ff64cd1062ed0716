/*
 * Picks a preview kind from a file's extension and builds the matching payload on a small thread
 * pool. Images, text, markdown and hex dumps are read and decoded here, while PDF, video, audio,
 * models and archives are only checked for being readable and handed on. load goes through a cache
 * guarded by a mutex and checked against the file's time and size; thumbnails and loadUncached go
 * straight to buildPayload. Failures come back as an error payload that names the file, not as
 * exceptions.
 */
#include "preview/PreviewLoader.h"
#include "core/FileNames.h"

#include "preview/HeifImageReader.h"

#include <QFileInfo>
#include <QImageReader>
#include <QMutexLocker>
#include <QSet>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

QString fileNameOf(const QString& path)
{
    return QFileInfo(path).fileName();
}

// Compares exactly, so the caller passes the extension in lower case.
bool inSet(QStringView extension, std::initializer_list<const char16_t*> set)
{
    for (const char16_t* member : set) {
        if (extension == QStringView(member))
            return true;
    }
    return false;
}

// The bound an image is decoded to.
int imageBound(bool thumbnail, double maxDimension)
{
    if (thumbnail)
        return PreviewLoader::thumbnailBound;
    // NaN, infinity and anything below 1 become 1, so later scaling never aims at an empty
    // picture.
    if (!std::isfinite(maxDimension) || maxDimension < 1)
        return 1;
    // The limit is applied while the value is still a double, because converting one too large for
    // an int is undefined.
    return int(std::min<double>(std::trunc(maxDimension), PreviewLoader::maxBound));
}

// Opens a regular file for reading without blocking on a FIFO or a device.
int openRegularFile(const QString& path, struct stat* info)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    // The check is made on the open descriptor, not the path, so the file that was checked is the
    // one that gets read. On success the caller owns the descriptor and must close it.
    if (::fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Really opens the file, so missing permission shows as well as a wrong file type.
bool isReadableRegularFile(const QString& path)
{
    struct stat info {};
    const int fd = openRegularFile(path, &info);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

QString PreviewPayload::caseName(Case kind)
{
    switch (kind) {
    case Case::image: return u"image"_s;
    case Case::pdf: return u"pdf"_s;
    case Case::markdown: return u"markdown"_s;
    case Case::text: return u"text"_s;
    case Case::video: return u"video"_s;
    case Case::audio: return u"audio"_s;
    case Case::model3D: return u"model3D"_s;
    case Case::archive: return u"archive"_s;
    case Case::hexDump: return u"hexDump"_s;
    case Case::error: return u"error"_s;
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new case is not handled.
    return u"error"_s;
}

QString PreviewPayload::headerSymbol(Case kind)
{
    switch (kind) {
    case Case::image: return u"photo"_s;
    case Case::pdf: return u"doc.richtext"_s;
    case Case::markdown: return u"text.alignleft"_s;
    case Case::text: return u"chevron.left.forwardslash.chevron.right"_s;
    case Case::video: return u"play.rectangle"_s;
    case Case::audio: return u"music.note"_s;
    case Case::model3D: return u"cube"_s;
    case Case::archive: return u"archivebox"_s;
    case Case::hexDump: return u"doc.text.below.ecg"_s;
    case Case::error: return u"exclamationmark.triangle"_s;
    }
    return u"doc"_s;
}

// Half the processors, kept between 1 and 4: one processor gives 0 and is raised to 1, 6 give 3,
// and 16 give 8 and are cut to 4.
PreviewLoader::PreviewLoader()
{
    // Decoding is heavy: a few threads at most, so previews never starve
    // the rest of the app.
    m_pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    m_pool.setObjectName(u"PreviewLoader"_s);
}

PreviewLoader::~PreviewLoader()
{
    // Jobs started by load use the cache and its mutex through this object, so they must end
    // before the members go.
    m_pool.waitForDone();
}

PreviewLoader& PreviewLoader::shared()
{
    // Never destroyed: a build may still run while the process exits.
    static PreviewLoader* const instance = new PreviewLoader;
    return *instance;
}

// The first match wins. Source languages are looked up before the plain text list, and an
// extension found nowhere gets a hex dump, which can show any bytes.
PreviewKind PreviewLoader::kindForExtension(QStringView extension)
{
    const QString lower = extension.toString().toLower();
    using K = PreviewKind::Kind;
    if (inSet(lower, {u"png", u"jpg", u"jpeg", u"gif", u"webp", u"bmp", u"tiff", u"tif", u"heic", u"heif", u"ico", u"icns"}))
        return PreviewKind::of(K::image);
    if (lower == u"pdf")
        return PreviewKind::of(K::pdf);
    if (inSet(lower, {u"md", u"markdown", u"mdown", u"mkd"}))
        return PreviewKind::of(K::markdown);
    if (inSet(lower, {u"mp4", u"m4v", u"mov", u"mkv", u"webm", u"avi", u"wmv"}))
        return PreviewKind::of(K::video);
    if (inSet(lower, {u"mp3", u"wav", u"m4a", u"aac", u"flac", u"ogg", u"opus"}))
        return PreviewKind::of(K::audio);
    if (inSet(lower, {u"usdz", u"obj", u"stl", u"scn", u"dae", u"ply"}))
        return PreviewKind::of(K::model3D);
    if (inSet(lower, {u"zip", u"tar", u"gz", u"tgz", u"bz2", u"xz", u"7z", u"rar"}))
        return PreviewKind::of(K::archive);
    if (std::optional<QString> language = languageForExtension(lower))
        return PreviewKind::text(std::move(language));
    if (inSet(lower, {u"txt", u"log", u"rtf", u"csv", u"tsv", u"ini", u"cfg", u"conf", u"env", u"license", u"readme",
                      u"todo", u"changelog"}))
        return PreviewKind::text(std::nullopt);
    return PreviewKind::of(K::hexDump);
}

// The table is built once, on the first call, and only read afterwards. Its keys are lower case
// and the lookup is exact; kindForExtension lowers the extension before it asks.
std::optional<QString> PreviewLoader::languageForExtension(QStringView extension)
{
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> languages;
        const auto add = [&languages](std::initializer_list<const char16_t*> extensions, const QString& tag) {
            for (const char16_t* extension : extensions)
                languages.insert(QString::fromUtf16(extension), tag);
        };
        add({u"swift"}, u"swift"_s);
        add({u"py"}, u"python"_s);
        add({u"js", u"mjs", u"cjs", u"jsx"}, u"javascript"_s);
        add({u"ts", u"tsx"}, u"typescript"_s);
        add({u"json"}, u"json"_s);
        add({u"yaml", u"yml"}, u"yaml"_s);
        add({u"toml"}, u"toml"_s);
        add({u"xml", u"plist"}, u"xml"_s);
        add({u"html", u"htm"}, u"html"_s);
        add({u"css", u"scss", u"less"}, u"css"_s);
        add({u"rs"}, u"rust"_s);
        add({u"go"}, u"go"_s);
        add({u"java", u"kt"}, u"java"_s);
        add({u"c", u"h", u"cpp", u"hpp", u"cc", u"hh", u"m", u"mm"}, u"c"_s);
        add({u"rb"}, u"ruby"_s);
        add({u"php"}, u"php"_s);
        add({u"sh", u"bash", u"zsh", u"fish"}, u"shell"_s);
        add({u"sql"}, u"sql"_s);
        add({u"graphql", u"gql"}, u"graphql"_s);
        add({u"lua"}, u"lua"_s);
        add({u"r"}, u"r"_s);
        add({u"dart"}, u"dart"_s);
        return languages;
    }();
    const auto found = table.constFind(extension.toString());
    if (found == table.constEnd())
        return std::nullopt;
    return *found;
}

PreviewKind PreviewLoader::kindForPath(const QString& path)
{
    return kindForExtension(FileNames::extensionOf(path));
}

QCoro::Task<PreviewPayload> PreviewLoader::load(QString path, PreviewKind kind, bool thumbnail, double maxDimension)
{
    // Thumbnails neither read nor fill the cache: entries are filed by path alone, so a small
    // picture could otherwise be returned for a full preview.
    if (thumbnail) {
        PreviewPayload payload = co_await loadUncached(std::move(path), std::move(kind), thumbnail, maxDimension);
        co_return payload;
    }
    // The future is made in a statement of its own: g++ 12 destroys a
    // lambda written inside a co_await expression twice.
    QFuture<PreviewPayload> building = QtConcurrent::run(&m_pool, [this, path, kind, maxDimension] {
        // The stamp is taken before the file is read. If the file changes during the build, the
        // entry carries the old stamp and the next look misses and builds again. Without a stamp
        // the cache is left alone on both sides.
        const std::optional<Stamp> stamp = stampOf(path);
        if (stamp) {
            if (std::optional<PreviewPayload> hit = cached(path, *stamp))
                return *hit;
        }
        PreviewPayload built = buildPayload(path, kind, false, maxDimension);
        // A failure is never kept: the next look may find the file mended.
        if (stamp && !built.isError())
            cacheStore(path, *stamp, built);
        return built;
    });
    PreviewPayload payload = co_await building;
    co_return payload;
}

QCoro::Task<PreviewPayload> PreviewLoader::loadUncached(QString path, PreviewKind kind, bool thumbnail, double maxDimension)
{
    // The job holds copies of its arguments and does not touch the loader, so it needs no lock.
    QFuture<PreviewPayload> building = QtConcurrent::run(&m_pool, [path, kind, thumbnail, maxDimension] {
        return buildPayload(path, kind, thumbnail, maxDimension);
    });
    PreviewPayload payload = co_await building;
    co_return payload;
}

std::optional<PreviewLoader::Stamp> PreviewLoader::stampOf(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    // Time in whole milliseconds: 12 s and 345,678,901 ns give 12345. Size is compared too, which
    // catches a change of length within the same millisecond.
    return Stamp{qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000, qint64(info.st_size)};
}

std::optional<PreviewPayload> PreviewLoader::cached(const QString& path, const Stamp& stamp) const
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_cache.constFind(path);
    // An entry with another stamp counts as a miss but stays in place until cacheStore replaces
    // it. The payload is copied while the lock is held, since a job on another thread may drop the
    // entry right after.
    if (found == m_cache.constEnd() || !(found->stamp == stamp))
        return std::nullopt;
    return found->payload;
}

void PreviewLoader::cacheStore(const QString& path, const Stamp& stamp, const PreviewPayload& payload)
{
    QMutexLocker lock(&m_mutex);
    // m_cacheOrder holds each cached path once, in the order of first storing. Storing a path
    // again replaces its entry but not its place, so the two containers stay in step.
    if (!m_cache.contains(path))
        m_cacheOrder.append(path);
    m_cache.insert(path, Entry{stamp, payload});
    // Drops the paths stored first, however recently they were looked at.
    while (m_cacheOrder.size() > cacheLimit)
        m_cache.remove(m_cacheOrder.takeFirst());
}

int PreviewLoader::cacheCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_cache.size());
}

// Asks only whether the path has an entry; the stamp is not compared, so an outdated entry counts
// too.
bool PreviewLoader::isCached(const QString& path) const
{
    QMutexLocker lock(&m_mutex);
    return m_cache.contains(path);
}

// Runs on a pool thread. The first switch returns for the kinds whose content is read here, and
// the others go on to the readability check and the second switch. A new kind needs a place in
// both, or it ends in the error at the bottom.
PreviewPayload PreviewLoader::buildPayload(const QString& path, const PreviewKind& kind, bool thumbnail, double maxDimension)
{
    const QString name = fileNameOf(path);
    using K = PreviewKind::Kind;
    switch (kind.kind) {
    case K::image:
        return imagePayload(path, thumbnail, maxDimension);
    case K::markdown:
        return markdownPayload(path);
    case K::text:
        return textPayload(path, kind.language);
    case K::hexDump:
        return hexDumpPayload(path);
    case K::pdf:
    case K::video:
    case K::audio:
    case K::model3D:
    case K::archive:
        break;
    }
    // The rest are handed on unread; a file that is not there, or not a
    // readable regular file, says so here rather than as a pane that
    // cannot play.
    if (!isReadableRegularFile(path))
        return PreviewPayload::error(u"Cannot read "_s + name);
    switch (kind.kind) {
    case K::pdf:
        return PreviewPayload{PreviewPayload::Pdf{path}};
    case K::video:
        return PreviewPayload{PreviewPayload::Video{path}};
    case K::audio:
        return PreviewPayload{PreviewPayload::Audio{path}};
    case K::model3D:
        return PreviewPayload{PreviewPayload::Model3D{path}};
    case K::archive: {
        // The size is asked for by path after the check, so the file may be gone by now; it is
        // then given as 0.
        const std::optional<Stamp> stamp = stampOf(path);
        return PreviewPayload{PreviewPayload::Archive{name, stamp ? stamp->size : 0}};
    }
    default:
        break;
    }
    return PreviewPayload::error(u"Cannot read "_s + name);
}

PreviewPayload PreviewLoader::imagePayload(const QString& path, bool thumbnail, double maxDimension)
{
    const QString name = fileNameOf(path);
    const int bound = imageBound(thumbnail, maxDimension);
    // Checked first because the image readers below open the path themselves and have no such
    // guard against a FIFO or a device.
    if (!isReadableRegularFile(path))
        return PreviewPayload::error(u"Unable to open image: "_s + name);

    QImage image;
    QSizeF pictureSize;
    QImageReader reader(path);
    reader.setAutoTransform(true);
    if (reader.canRead()) {
        // Decoded straight to the bound (JPEG scales while decoding); the
        // bound is on the longer side, so the orientation does not matter.
        const QSize full = reader.size();
        // The reader gives the size as stored, before the picture is turned. The flag is a single
        // bit that turns by 270 degrees carry as well, so 4032 × 3024 with either quarter turn is
        // noted as 3024 × 4032.
        if (full.isValid())
            pictureSize = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)
                              ? QSizeF(full.height(), full.width())
                              : QSizeF(full);
        if (full.isValid() && std::max(full.width(), full.height()) > bound) {
            // With a bound of 1600, 6000 × 4000 becomes 1600 × 1067. The floor of 1 keeps thin
            // pictures alive: 5000 × 2 at a bound of 500 would round to a height of 0.
            const double scale = double(bound) / std::max(full.width(), full.height());
            reader.setScaledSize(QSize(std::max(1, int(std::lround(full.width() * scale))),
                                       std::max(1, int(std::lround(full.height() * scale)))));
        }
        if (!reader.read(&image) || image.isNull())
            return PreviewPayload::error(u"Image decode failed: "_s + name);
    } else {
        // HEIC and HEIF have no Qt reader here.
        const HeifImageReader::Result heif = HeifImageReader::read(path, bound);
        // A file that is neither known to Qt nor HEIF is reported as one that cannot be opened; a
        // HEIF file that breaks later is reported as a failed decode.
        if (heif.status == HeifImageReader::Status::notHeif)
            return PreviewPayload::error(u"Unable to open image: "_s + name);
        if (heif.status != HeifImageReader::Status::decoded)
            return PreviewPayload::error(u"Image decode failed: "_s + name);
        image = heif.image;
    }
    // Anything a reader gave larger than the bound (a format that cannot
    // scale while decoding and ignored the size) is brought down here.
    if (std::max(image.width(), image.height()) > bound)
        image = image.scaled(QSize(bound, bound), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // The picture's own size, which the pane reports: a 1920 × 1280 photo
    // decoded at 1600 × 1067 is still 1920 × 1280.
    if (pictureSize.isEmpty())
        pictureSize = QSizeF(image.width(), image.height());
    return PreviewPayload{PreviewPayload::Image{image, pictureSize}};
}

// Reads at most limit bytes from the start, with the size of the whole file beside them. Returns
// nothing when the file cannot be opened, is not a regular file or fails while being read.
std::optional<PreviewLoader::FileHead> PreviewLoader::readHead(const QString& path, qint64 limit)
{
    struct stat info {};
    const int fd = openRegularFile(path, &info);
    if (fd < 0)
        return std::nullopt;
    FileHead head;
    head.size = qint64(info.st_size);
    // Room for one byte more than wanted: if that byte arrives, the file is longer than the limit,
    // whatever size it reports.
    QByteArray data(limit + 1, Qt::Uninitialized);
    qint64 got = 0;
    while (got < limit + 1) {
        const ssize_t n = ::read(fd, data.data() + got, size_t(limit + 1 - got));
        // A read cut short by a signal is tried again; any other failure gives up the whole head.
        // A read may also return less than asked, hence the loop.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    data.truncate(got);
    // With a limit of 100, a file of 100 bytes yields 100 and is whole, while one of 250 yields
    // 101, is cut back to 100 and is marked.
    if (got > limit) {
        data.truncate(limit);
        head.truncated = true;
    } else if (head.size > limit) {
        // Fewer bytes came than the size promised, as when the file shrinks after it was opened.
        // The head is still marked as cut.
        head.truncated = true;
    }
    head.data = std::move(data);
    return head;
}

// Takes the bytes as UTF-8 and, if they are not valid, as Latin-1, which has a character for every
// byte and so cannot fail. The fallback uses all the bytes, including those left out for a cut
// character.
QString PreviewLoader::decodeHead(const QByteArray& data, bool truncated)
{
    qsizetype end = data.size();
    if (truncated) {
        // The cut may fall inside a character: leave out its first bytes
        // rather than make the whole head fail as UTF-8.
        qsizetype lead = end;
        int continuation = 0;
        // Steps back over the trailing bytes of the form 10xxxxxx, at most three, since a UTF-8
        // character has no more than that after its first byte.
        while (lead > 0 && continuation < 3 && (uchar(data.at(lead - 1)) & 0xC0) == 0x80) {
            --lead;
            ++continuation;
        }
        if (lead > 0) {
            const uchar first = uchar(data.at(lead - 1));
            const int length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
            // A head that ends in E2 82 has one continuation byte where the first byte calls for
            // two: 3 > 2, so both are dropped. With E2 82 AC the test is 3 > 3 and the character
            // stays.
            if (length > 1 && length > continuation + 1)
                end = lead - 1;
        }
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    // The decoding happens when the result is turned into a QString, so hasError says something
    // only after this line.
    QString text = utf8.decode(QByteArrayView(data.constData(), end));
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(data);
}

QString PreviewLoader::truncationNote(const QString& text, qint64 size, bool truncated)
{
    if (!truncated)
        return text;
    QString noted = text + u"\n\n[Preview truncated"_s;
    // Some files, such as those under /proc, report a size of 0 although they have content; the
    // total is then left out.
    if (size >= 1)
        noted += u" ("_s + QString::number(size) + u" bytes total)"_s;
    return noted + u"]"_s;
}

PreviewPayload PreviewLoader::textPayload(const QString& path, std::optional<QString> language)
{
    const std::optional<FileHead> head = readHead(path, textLimit);
    if (!head)
        return PreviewPayload::error(u"Cannot read "_s + fileNameOf(path));
    // The note is added after decoding, so it cannot affect whether the bytes pass as UTF-8.
    return PreviewPayload{PreviewPayload::Text{truncationNote(decodeHead(head->data, head->truncated), head->size, head->truncated),
                                               std::move(language)}};
}

PreviewPayload PreviewLoader::markdownPayload(const QString& path)
{
    const std::optional<FileHead> head = readHead(path, textLimit);
    if (!head)
        return PreviewPayload::error(u"Cannot read "_s + fileNameOf(path));
    const QString text = truncationNote(decodeHead(head->data, head->truncated), head->size, head->truncated);
    // Both fields get the same text, note included.
    return PreviewPayload{PreviewPayload::Markdown{text, text}};
}

QString PreviewLoader::hexDump(const FileHead& head)
{
    static constexpr char digits[] = "0123456789abcdef";
    QString dump;
    const qsizetype count = head.data.size();
    // A full row takes 78 characters: 8 for the offset, 2 blanks, 47 of hex, 3 up to the bar, 16
    // of text, then the closing bar and line break. Reserving a little more than that spares
    // regrowing the string; the 64 leave room for the closing note.
    dump.reserve((count / 16 + 1) * 79 + 64);
    for (qsizetype offset = 0; offset < count; offset += 16) {
        const qsizetype run = std::min<qsizetype>(16, count - offset);
        dump += QString::asprintf("%08llx  ", static_cast<unsigned long long>(offset));
        QString hex;
        for (qsizetype i = 0; i < run; ++i) {
            const uchar byte = uchar(head.data.at(offset + i));
            if (i > 0)
                hex += u' ';
            hex += QLatin1Char(digits[byte >> 4]);
            hex += QLatin1Char(digits[byte & 0xF]);
        }
        // Sixteen pairs with 15 blanks between them make 47. A last row of 3 bytes has only 8
        // characters and gets 39 blanks, so its text column lines up with the rows above.
        dump += hex.leftJustified(47, u' ');
        dump += u"  |"_s;
        for (qsizetype i = 0; i < run; ++i) {
            const uchar byte = uchar(head.data.at(offset + i));
            // Only printable ASCII is shown as it is; line breaks, control bytes and everything
            // from 0x7F up become a dot, so a row stays on one line.
            dump += (byte >= 0x20 && byte <= 0x7E) ? QChar(byte) : u'.';
        }
        dump += u"|\n"_s;
    }
    if (head.truncated) {
        // 4096 bytes shown of 5000 leave 904. The reported size can be smaller than what was read,
        // so the difference is held at 0 or above.
        const qint64 more = std::max<qint64>(0, head.size - count);
        dump += u"\n\u2026"_s + QString::number(more) + u" more bytes truncated"_s;
    }
    return dump;
}

PreviewPayload PreviewLoader::hexDumpPayload(const QString& path)
{
    const std::optional<FileHead> head = readHead(path, hexDumpLimit);
    if (!head)
        return PreviewPayload::error(u"Cannot read "_s + fileNameOf(path));
    return PreviewPayload{PreviewPayload::HexDump{hexDump(*head)}};
}
