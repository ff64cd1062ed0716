/*
 * Checks how a file becomes a preview payload: the kind chosen from the extension, the builders
 * run directly on fixtures in a temporary folder, and the asynchronous load with its cache. Qt
 * Test calls a slot ending in _data first, then the slot of the same name once for each row it
 * added. The slots share the temporary folder, so a file written by one row or slot is still there
 * for the next, while each cache test makes its own loader and starts with an empty cache.
 * Failures come back as error payloads, which the tests compare by their message.
 */
#include "preview/PreviewLoader.h"

#include "AwaitTask.h"
#include "PreviewFixtures.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <libheif/heif.h>

#include <sys/stat.h>
#include <sys/time.h>

using namespace Qt::StringLiterals;
using PreviewFixtures::writeFile;
using PreviewFixtures::writeImage;

namespace {

using K = PreviewKind::Kind;

// Sets a file's modification time, so a rewrite of the same size can keep
// or change it.
void setModified(const QString& path, qint64 seconds)
{
    // The first entry is the access time and the second the modification time, in whole seconds
    // with no microseconds, so two calls with the same number give exactly equal times.
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}

// Flattens a payload to one string, so a text or an error can be compared in one step and an image
// test can print why it got no image. The prefix keeps an error apart from a text with the same
// words.
QString textOf(const PreviewPayload& payload)
{
    if (const auto* text = payload.as<PreviewPayload::Text>())
        return text->text;
    if (const auto* error = payload.as<PreviewPayload::Error>())
        return u"error: "_s + error->message;
    // Reached by the other payload types, such as an image or an archive. A marker is used because
    // an empty string is what the text of an empty file gives.
    return u"(not text)"_s;
}

} // namespace

// The loader: kinds by extension, what each builder makes of a file, the
// cut of long texts, images decoded to a bound, and the cache that follows
// a file's changes.
class PreviewLoaderTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The folder lives as long as the test object, so a test that needs a file to be absent or new
    // must use a name of its own or delete the file first.
    QString path(const QString& name) const { return m_dir.filePath(name); }

private slots:
    void kindsFollowTheExtensionInAnyCase_data()
    {
        QTest::addColumn<QString>("extension");
        // Stored as an int, so both the row lambda and the comparison cast the enum: the type
        // streamed into a row must match the type of its column.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("language");  // "-" for none
        // The extension doubles as the name of the row, so a failure shows which extension went
        // wrong.
        const auto row = [](const char* extension, K kind, const char* language = "-") {
            QTest::newRow(extension) << QString::fromLatin1(extension) << int(kind) << QString::fromLatin1(language);
        };
        row("PNG", K::image);
        row("Jpeg", K::image);
        row("HEIC", K::image);
        row("MD", K::markdown);
        row("Markdown", K::markdown);
        row("json", K::text, "json");
        // The language can differ from the extension: yml gives yaml, plist gives xml, h gives c
        // and kt gives java.
        row("yml", K::text, "yaml");
        row("plist", K::text, "xml");
        row("h", K::text, "c");
        row("kt", K::text, "java");
        row("TS", K::text, "typescript");
        // These three are text without a language, which is different from having a language
        // called text.
        row("txt", K::text);
        row("csv", K::text);
        row("log", K::text);
        row("usdz", K::model3D);
        row("obj", K::model3D);
        row("tgz", K::archive);
        row("7z", K::archive);
        row("pdf", K::pdf);
        row("webm", K::video);
        row("opus", K::audio);
        // svg, docx and xlsx get the same fallback as exe and an empty extension; svg is treated
        // neither as an image nor as XML text.
        row("svg", K::hexDump);
        row("docx", K::hexDump);
        row("xlsx", K::hexDump);
        row("exe", K::hexDump);
        row("", K::hexDump);
    }
    void kindsFollowTheExtensionInAnyCase()
    {
        QFETCH(QString, extension);
        QFETCH(int, kind);
        QFETCH(QString, language);
        const PreviewKind found = PreviewLoader::kindForExtension(extension);
        QCOMPARE(int(found.kind), kind);
        // A missing language becomes the "-" of the table, so one comparison catches both a wrong
        // language and one that should not be there.
        QCOMPARE(found.language.value_or(u"-"_s), language);
    }

    void aPathsKindComesFromItsLastExtension()
    {
        QCOMPARE(PreviewLoader::kindForPath(u"/w/backup.tar.gz"_s).kind, K::archive);
        QCOMPARE(PreviewLoader::kindForPath(u"/w/Makefile"_s).kind, K::hexDump);
        // Neither a name without a dot nor one that only begins with a dot counts as text; both
        // fall to the hex dump.
        QCOMPARE(PreviewLoader::kindForPath(u"/w/.gitignore"_s).kind, K::hexDump);
        QCOMPARE(PreviewLoader::kindForPath(u"/w/notes.MD"_s).kind, K::markdown);
        // Case-sensitive, as its callers lowercase first.
        QVERIFY(!PreviewLoader::languageForExtension(u"PY").has_value());
    }

    void textIsCutAtTheLimitWithItsNote_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("cut");
        // The limit counts bytes and is itself allowed: 1048576 bytes pass whole, 1048577 are cut.
        // An empty file gives an empty text, not an error.
        QTest::newRow("exactly the limit") << PreviewLoader::textLimit << false;
        QTest::newRow("one byte over") << PreviewLoader::textLimit + 1 << true;
        QTest::newRow("empty") << qint64(0) << false;
    }
    void textIsCutAtTheLimitWithItsNote()
    {
        QFETCH(qint64, size);
        QFETCH(bool, cut);
        const QString file = path(u"limit.txt"_s);
        QVERIFY(writeFile(file, QByteArray(size, 'a')));
        const PreviewPayload payload = PreviewLoader::textPayload(file, std::nullopt);
        const QString text = textOf(payload);
        if (cut) {
            // The note gives the size of the whole file, here 1048576 + 1, not of the part kept.
            // Each letter is one byte, so exactly textLimit characters remain.
            QCOMPARE(text, QString(PreviewLoader::textLimit, u'a') + u"\n\n[Preview truncated (1048577 bytes total)]"_s);
        } else {
            QCOMPARE(text, QString(size, u'a'));
        }
    }

    // A 5 MB UTF-8 text of two-, three- and four-byte characters: cut where
    // a character ends, never read as Latin-1.
    void aLongUtf8TextIsCutOnACharacterBoundary()
    {
        // One unit takes 21 bytes in UTF-8. The limit falls 4 bytes into a unit, as 49932 x 21 =
        // 1048572: after the whole é and two of the three bytes of €.
        const QString unit = u"é€😀 naïve — "_s;
        QByteArray bytes;
        while (bytes.size() < 5 * 1000 * 1000)
            bytes += unit.toUtf8();
        const QString file = path(u"long.md"_s);
        QVERIFY(writeFile(file, bytes));

        // Text and Markdown come from separate builders but must cut alike, so both go through the
        // same checks.
        for (const PreviewPayload& payload : {PreviewLoader::textPayload(file, std::nullopt), PreviewLoader::markdownPayload(file)}) {
            // Each payload type keeps its text in a different member, and asking for a type the
            // payload does not hold gives a null pointer.
            QString text = payload.as<PreviewPayload::Text>() ? payload.as<PreviewPayload::Text>()->text
                                                              : payload.as<PreviewPayload::Markdown>()->raw;
            const QString note = u"\n\n[Preview truncated (%1 bytes total)]"_s.arg(bytes.size());
            QVERIFY(text.endsWith(note));
            // Without the note, what is left must be the beginning of the file itself, and the
            // checks below rely on that.
            text.chop(note.size());
            // A replacement character would mean that a character was split and its remains
            // decoded anyway.
            QVERIFY(!text.contains(QChar::ReplacementCharacter));
            QVERIFY(!text.contains(u"Ã"_s));  // no Latin-1 reading of UTF-8
            QVERIFY(text.startsWith(unit));
            const QByteArray kept = text.toUtf8();
            QVERIFY(kept.size() <= PreviewLoader::textLimit);
            // At most three bytes may be lost, as a UTF-8 character has at most four and a cut one
            // lacks at least one. Here the two bytes of € go, which leaves 1048574.
            QVERIFY(kept.size() > PreviewLoader::textLimit - 4);
            // Rules out a change or a gap in the middle of the text, which the length checks would
            // miss.
            QVERIFY(bytes.startsWith(kept));
        }
    }

    void headsEndingInsideACharacterLoseOnlyThatCharacter_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("text");
        // The first three heads end in a character with too few bytes: \xc3 needs one more after
        // it, \xe2 two and \xf0 three. The letters before it must survive.
        QTest::newRow("two-byte cut") << QByteArray("ab\xc3") << u"ab"_s;
        QTest::newRow("three-byte cut after two") << QByteArray("ab\xe2\x82") << u"ab"_s;
        QTest::newRow("four-byte cut after three") << QByteArray("ab\xf0\x9f\x98") << u"ab"_s;
        // The head is still passed as cut, but its last character is complete, so nothing may be
        // dropped.
        QTest::newRow("whole four-byte") << QByteArray("ab\xf0\x9f\x98\x80") << u"ab😀"_s;
        QTest::newRow("whole three-byte") << QByteArray("ab\xe2\x82\xac") << u"ab€"_s;
    }
    void headsEndingInsideACharacterLoseOnlyThatCharacter()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, text);
        // The second argument says that the head was cut from something longer. It is what allows
        // an incomplete last character to be dropped instead of making the text invalid UTF-8.
        QCOMPARE(PreviewLoader::decodeHead(head, true), text);
    }

    // One invalid byte is enough to have the whole head read as Latin-1, where each byte becomes
    // the character of the same number. In the second case the final \xc3 is therefore kept as Ã.
    // Its literal is split after \xff because a, b and c are hex digits and would be taken into
    // the escape.
    void textThatIsNotUtf8IsReadAsLatin1()
    {
        // "café" in Latin-1, with a byte that is no UTF-8 anywhere.
        QCOMPARE(PreviewLoader::decodeHead(QByteArray("caf\xe9 \xff"), false), u"café ÿ"_s);
        // An invalid byte inside a cut head is no boundary problem.
        QCOMPARE(PreviewLoader::decodeHead(QByteArray("\xff" "abc\xc3"), true), u"ÿabcÃ"_s);
    }

    void truncationNoteNamesTheSizeOnlyWhenKnown()
    {
        // A total of 0 stands for an unknown size. The last argument alone decides whether there
        // is a note: with false the text comes back unchanged, even with a total of 7.
        QCOMPARE(PreviewLoader::truncationNote(u"x"_s, 0, true), u"x\n\n[Preview truncated]"_s);
        QCOMPARE(PreviewLoader::truncationNote(u"x"_s, 7, true), u"x\n\n[Preview truncated (7 bytes total)]"_s);
        QCOMPARE(PreviewLoader::truncationNote(u"x"_s, 7, false), u"x"_s);
    }

    void hexDumpLinesShareTheirColumns()
    {
        QByteArray bytes;
        // The values rise from 0x1e in steps of 13 and wrap past 255: i = 18 gives 264, stored as
        // 0x08. Printable and unprintable bytes so end up in the same line.
        for (int i = 0; i < 20; ++i)
            bytes.append(char(i * 13 + 30));
        const QString file = path(u"twenty.bin"_s);
        QVERIFY(writeFile(file, bytes));
        const PreviewPayload payload = PreviewLoader::hexDumpPayload(file);
        // Must come before the dump is read, as the pointer is null for another payload type.
        QVERIFY(payload.as<PreviewPayload::HexDump>());
        const QStringList lines = payload.as<PreviewPayload::HexDump>()->dump.split(u'\n');
        QCOMPARE(lines.size(), 3);  // two lines, then the empty piece after the last line feed
        // The offset has eight hex digits, and the right-hand column shows printable ASCII as it
        // is and a dot for the rest: 0x2b is +, 0x86 is a dot.
        QCOMPARE(lines[0], u"00000000  1e 2b 38 45 52 5f 6c 79 86 93 a0 ad ba c7 d4 e1  |.+8ER_ly........|"_s);
        QCOMPARE(lines[1], u"00000010  ee fb 08 15                                      |....|"_s);
        // The short line is padded for its 12 missing bytes, three columns each, so the first bar
        // stands at index 59 in both.
        QCOMPARE(lines[0].indexOf(u'|'), lines[1].indexOf(u'|'));
        QCOMPARE(lines[2], QString());
    }

    void hexDumpOfALongFileNamesWhatIsLeft()
    {
        const QString file = path(u"five-thousand.bin"_s);
        QVERIFY(writeFile(file, QByteArray(5000, '\x01')));
        const QString dump = PreviewLoader::hexDumpPayload(file).as<PreviewPayload::HexDump>()->dump;
        // The dump stops after 4096 bytes, which makes 256 lines of 16 with two bars each and
        // leaves 5000 - 4096 = 904. Byte 0x01 prints as a dot, so the content adds no bars.
        QCOMPARE(dump.count(u'|'), 256 * 2);
        QVERIFY(dump.endsWith(u"|\n\n\u2026904 more bytes truncated"_s));
        // An empty file gives an empty dump.
        QVERIFY(writeFile(path(u"empty.bin"_s), {}));
        QCOMPARE(PreviewLoader::hexDumpPayload(path(u"empty.bin"_s)).as<PreviewPayload::HexDump>()->dump, QString());
    }

    void imagesAreDecodedToTheBound_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("thumbnail");
        QTest::addColumn<double>("maxDimension");
        QTest::addColumn<QSize>("pixels");
        // The bound applies to the longer side and the proportions are kept: 4000 x 3000 at 1600
        // is scaled by 0.4.
        QTest::newRow("photo at 1600") << u"photo.jpg"_s << false << 1600.0 << QSize(1600, 1200);
        // A thumbnail is held to 256 even though the caller allows 1600.
        QTest::newRow("photo as thumbnail") << u"photo.jpg"_s << true << 1600.0 << QSize(256, 192);
        QTest::newRow("fractional bound truncated") << u"photo.jpg"_s << false << 800.9 << QSize(800, 600);
        // The bound only shrinks; a picture already within it is not enlarged.
        QTest::newRow("small picture kept") << u"small.png"_s << false << 1600.0 << QSize(40, 30);
        // Comparisons with NaN are false, so it can slip past a plain range check. The result must
        // still be an image, of one pixel.
        QTest::newRow("nonsense bound") << u"small.png"_s << false << qQNaN() << QSize(1, 1);
    }
    void imagesAreDecodedToTheBound()
    {
        QFETCH(QString, name);
        QFETCH(bool, thumbnail);
        QFETCH(double, maxDimension);
        QFETCH(QSize, pixels);
        // Made by the first row that runs and reused by the later ones, which saves encoding 12
        // million pixels again.
        if (!QFile::exists(path(u"photo.jpg"_s)))
            QVERIFY(writeImage(path(u"photo.jpg"_s), 4000, 3000));
        if (!QFile::exists(path(u"small.png"_s)))
            QVERIFY(writeImage(path(u"small.png"_s), 40, 30));
        const PreviewPayload payload = PreviewLoader::imagePayload(path(name), thumbnail, maxDimension);
        QVERIFY2(payload.as<PreviewPayload::Image>(), qPrintable(textOf(payload)));
        QCOMPARE(payload.as<PreviewPayload::Image>()->image.size(), pixels);
        // The size reported is the picture's own, not the decoded bitmap's.
        const QSizeF picture = name == u"photo.jpg"_s ? QSizeF(4000, 3000) : QSizeF(40, 30);
        QCOMPARE(payload.as<PreviewPayload::Image>()->pixelSize, picture);
    }

    // The formats the image kind names, each as its reader writes it.
    void everyWritableImageFormatDecodes_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"a.png", "a.jpeg", "a.webp", "a.bmp", "a.tiff", "a.tif", "a.ico"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void everyWritableImageFormatDecodes()
    {
        QFETCH(QString, name);
        QVERIFY(writeImage(path(name), 64, 48));
        const PreviewPayload payload = PreviewLoader::imagePayload(path(name), false, 1600);
        QVERIFY2(payload.as<PreviewPayload::Image>(), qPrintable(textOf(payload)));
        QCOMPARE(payload.as<PreviewPayload::Image>()->pixelSize, QSizeF(64, 48));
    }

    // HEIC has no Qt reader here: libheif decodes it, scaled to the bound.
    void heicDecodesThroughLibheif()
    {
        const QString file = path(u"photo.heic"_s);
        heif_context* context = heif_context_alloc();
        heif_encoder* encoder = nullptr;
        // libheif can be built without an HEVC encoder. QFAIL returns from the slot, so the
        // context has to be freed before it.
        if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
            heif_context_free(context);
            QFAIL("libheif has no HEVC encoder to make the fixture (scripts/install-deps installs libheif with x265)");
        }
        heif_image* image = nullptr;
        // Interleaved RGB keeps the three channels in one plane, three bytes per pixel, so a row
        // holds 640 x 3 = 1920 bytes of picture.
        heif_image_create(640, 480, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
        heif_image_add_plane(image, heif_channel_interleaved, 640, 480, 8);
        int stride = 0;
        uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        // Rows may be padded, so each one starts at y * stride and not at y * 1920. The sum is cut
        // to one byte, so the gradient starts again after 255.
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640 * 3; ++x)
                plane[y * stride + x] = uint8_t((x + y) & 0xFF);
        heif_encoder_set_lossy_quality(encoder, 60);
        // Null options mean the defaults of libheif, and the null last argument says that no
        // handle to the encoded image is wanted.
        QCOMPARE(heif_context_encode_image(context, image, encoder, nullptr, nullptr).code, heif_error_Ok);
        QCOMPARE(heif_context_write_to_file(context, QFile::encodeName(file).constData()).code, heif_error_Ok);
        heif_encoder_release(encoder);
        heif_image_release(image);
        heif_context_free(context);

        const PreviewPayload payload = PreviewLoader::imagePayload(file, false, 320);
        QVERIFY2(payload.as<PreviewPayload::Image>(), qPrintable(textOf(payload)));
        // Here the reported size is the one after scaling, unlike the pictures above: 640 x 480 at
        // a bound of 320 gives 320 x 240.
        QCOMPARE(payload.as<PreviewPayload::Image>()->pixelSize, QSizeF(320, 240));
    }

    void unreadableFilesSayWhy_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");  // "-" for no file
        QTest::addColumn<QString>("message");
        // Images have two messages: one for a file that cannot be opened as a picture, be it
        // missing or something else inside, and one for a picture that is recognised but cannot be
        // decoded.
        QTest::newRow("missing image") << u"gone.png"_s << QByteArray("-") << u"Unable to open image: gone.png"_s;
        QTest::newRow("text named as an image") << u"fake.png"_s << QByteArray("just words") << u"Unable to open image: fake.png"_s;
        // The length is given because the data holds zero bytes, where the constructor would
        // otherwise stop. The 24 bytes end after the width and height, before the bit depth.
        QTest::newRow("cut PNG") << u"cut.png"_s << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x02", 24)
                                 << u"Image decode failed: cut.png"_s;
        // These other kinds share one message, which has the name of the file but not its folder.
        QTest::newRow("missing text") << u"gone.txt"_s << QByteArray("-") << u"Cannot read gone.txt"_s;
        QTest::newRow("missing pdf") << u"gone.pdf"_s << QByteArray("-") << u"Cannot read gone.pdf"_s;
        QTest::newRow("missing audio") << u"gone.wav"_s << QByteArray("-") << u"Cannot read gone.wav"_s;
        QTest::newRow("missing archive") << u"gone.zip"_s << QByteArray("-") << u"Cannot read gone.zip"_s;
        QTest::newRow("missing binary") << u"gone.bin"_s << QByteArray("-") << u"Cannot read gone.bin"_s;
    }
    void unreadableFilesSayWhy()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        if (content != "-")
            QVERIFY(writeFile(path(name), content));
        const PreviewPayload payload = PreviewLoader::buildPayload(path(name), PreviewLoader::kindForPath(name), false, 1600);
        QVERIFY(payload.isError());
        QCOMPARE(payload.as<PreviewPayload::Error>()->message, message);
    }

    // A FIFO or a folder never blocks a worker: it is no regular file.
    void specialFilesAreRefusedWithoutWaiting()
    {
        // A plain open of a FIFO for reading waits for a writer, and there is none here. A loader
        // that tried it would hang this test, not fail it.
        const QString fifo = path(u"pipe.txt"_s);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(textOf(PreviewLoader::textPayload(fifo, std::nullopt)), u"error: Cannot read pipe.txt"_s);
        QVERIFY(PreviewLoader::imagePayload(fifo, false, 100).isError());
        QVERIFY(PreviewLoader::buildPayload(fifo, PreviewKind::of(K::video), false, 100).isError());
        QVERIFY(QDir(m_dir.path()).mkdir(u"folder.md"_s));
        QVERIFY(PreviewLoader::markdownPayload(path(u"folder.md"_s)).isError());
    }

    void mediaAndArchivesAreHandedOnUnread()
    {
        const QString archive = path(u"bundle.zip"_s);
        // Nothing but the letter z, so it is no real archive; the payload still gets its name and
        // its 1500 bytes.
        QVERIFY(writeFile(archive, QByteArray(1500, 'z')));
        const PreviewPayload payload = PreviewLoader::buildPayload(archive, PreviewKind::of(K::archive), false, 1600);
        QVERIFY(payload.as<PreviewPayload::Archive>());
        QCOMPARE(payload.as<PreviewPayload::Archive>()->name, u"bundle.zip"_s);
        QCOMPARE(payload.as<PreviewPayload::Archive>()->size, 1500);
        // Not a PDF inside: the pane finds out, the loader hands it on.
        const QString pdf = path(u"notreally.pdf"_s);
        QVERIFY(writeFile(pdf, "hello"));
        QCOMPARE(PreviewLoader::buildPayload(pdf, PreviewKind::of(K::pdf), false, 1600).as<PreviewPayload::Pdf>()->path, pdf);
    }

    // A cached preview is served while the file keeps its time and size,
    // and read again once either changes.
    void theCacheFollowsTheFile()
    {
        PreviewLoader loader;
        const QString file = path(u"cached.txt"_s);
        QVERIFY(writeFile(file, "first"));
        // Writing gives the file the current time, so the fixed time has to be set after each
        // write and before the load.
        setModified(file, 1'700'000'000);
        QCOMPARE(textOf(awaitTask(loader.load(file, PreviewKind::text(std::nullopt), false, 1600))), u"first"_s);
        QVERIFY(loader.isCached(file));

        // Same size and time: the cached text, the file not read.
        QVERIFY(writeFile(file, "FIRST"));
        setModified(file, 1'700'000'000);
        // The old text is the proof of a hit: had the file been read, the result would be FIRST.
        QCOMPARE(textOf(awaitTask(loader.load(file, PreviewKind::text(std::nullopt), false, 1600))), u"first"_s);
        // A thumbnail load reads the file and leaves the cache alone.
        QCOMPARE(textOf(awaitTask(loader.load(file, PreviewKind::text(std::nullopt), true, 1600))), u"FIRST"_s);

        // A new time: read again.
        setModified(file, 1'700'000'100);
        QCOMPARE(textOf(awaitTask(loader.load(file, PreviewKind::text(std::nullopt), false, 1600))), u"FIRST"_s);
        // A new size at the same time: read again.
        QVERIFY(writeFile(file, "second!"));
        // The time is the one of the last load, so only the size, now 7 bytes instead of 5, can
        // give the change away.
        setModified(file, 1'700'000'100);
        QCOMPARE(textOf(awaitTask(loader.load(file, PreviewKind::text(std::nullopt), false, 1600))), u"second!"_s);
        // The reloads replaced the entry for this path; they did not add one for each version.
        QCOMPARE(loader.cacheCount(), 1);
    }

    void failuresAreNeverKept()
    {
        PreviewLoader loader;
        const QString file = path(u"later.png"_s);
        QFile::remove(file);
        QVERIFY(awaitTask(loader.load(file, PreviewKind::of(K::image), false, 1600)).isError());
        QVERIFY(!loader.isCached(file));
        // The same loader is asked again for the same path. A kept error would come back here
        // instead of the image.
        QVERIFY(writeImage(file, 20, 10));
        const PreviewPayload payload = awaitTask(loader.load(file, PreviewKind::of(K::image), false, 1600));
        QVERIFY(payload.as<PreviewPayload::Image>());
        QVERIFY(loader.isCached(file));
    }

    // First in, first out by first insertion: a hit does not keep an entry.
    void theCacheKeepsTheLast64ByFirstInsertion()
    {
        PreviewLoader loader;
        QStringList files;
        // Writes one file more than the cache holds, so the last load has to push an entry out.
        for (int i = 0; i < PreviewLoader::cacheLimit + 1; ++i) {
            files.append(path(u"many-%1.txt"_s.arg(i)));
            QVERIFY(writeFile(files.last(), QByteArray::number(i)));
        }
        for (int i = 0; i < PreviewLoader::cacheLimit; ++i)
            awaitTask(loader.load(files[i], PreviewKind::text(std::nullopt), false, 1600));
        // A hit on the oldest entry. A cache that drops the least recently used entry would now
        // spare file 0 and drop file 1; this one must still drop file 0.
        awaitTask(loader.load(files[0], PreviewKind::text(std::nullopt), false, 1600));
        awaitTask(loader.load(files.last(), PreviewKind::text(std::nullopt), false, 1600));
        QCOMPARE(loader.cacheCount(), PreviewLoader::cacheLimit);
        QVERIFY(!loader.isCached(files[0]));
        QVERIFY(loader.isCached(files[1]));
        QVERIFY(loader.isCached(files.last()));
    }
};

// The moc include that follows is needed because the Q_OBJECT class is declared in a source file
// and not in a header.
TOVIMBLE_TEST(PreviewLoaderTest)
#include "PreviewLoaderTest.moc"
