/*
 * Runs the Unix socket classes against real kernel sockets. Frame reading is tested over socket
 * pairs, with raw bytes written at one end and UnixSocketConnection or FrameReader at the other; a
 * frame is a four-byte big-endian length and then the body. UnixSocketServer is bound to paths in
 * temporary folders, where connectTo plays the client. The last test blocks a second thread in a
 * read and closes the connection only once the kernel shows that thread waiting.
 */
#include "daemon/UnixSocket.h"

#include "TestRegistry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Returns a connected descriptor, which is then the caller's to close or hand on, or -1.
int connectTo(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    // The path must be shorter than sun_path, as it is copied whole; the zeroed address supplies
    // the end of the string.
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Makes a path of exactly totalBytes bytes: for a folder of 20 bytes and a total of 107, the name
// gets 107 - 20 - 1 = 86 letters. It counts UTF-8 bytes because the limit is on bytes, and the
// folder must leave room for the slash.
QString padPath(const QString& folder, qsizetype totalBytes)
{
    const qsizetype name = totalBytes - folder.toUtf8().size() - 1;
    return folder + u'/' + QString(name, u's');
}

} // namespace

class UnixSocketTest : public QObject {
    Q_OBJECT

private slots:
    // What arrives before the peer goes decides the error; bodies up to the
    // limit are read whole.
    void readingFrames_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("error");  // -1: a body comes back
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("nothing") << QByteArray() << int(UnixSocketError::Code::peerClosed) << QByteArray();
        // The explicit sizes in these rows are needed because a plain C string would end at the
        // first zero byte.
        QTest::newRow("half a header") << QByteArray("\x00\x00", 2) << int(UnixSocketError::Code::truncatedFrame) << QByteArray();
        // A header with no body byte after it counts as peerClosed; two of the five bytes, as in
        // the next row, make it truncatedFrame.
        QTest::newRow("header only") << QByteArray("\x00\x00\x00\x05", 4) << int(UnixSocketError::Code::peerClosed) << QByteArray();
        QTest::newRow("part of the body") << QByteArray("\x00\x00\x00\x05{\"", 6) << int(UnixSocketError::Code::truncatedFrame)
                                          << QByteArray();
        QTest::newRow("empty frame") << QByteArray("\x00\x00\x00\x00", 4) << -1 << QByteArray();
        QTest::newRow("whole frame") << QByteArray("\x00\x00\x00\x02{}", 6) << -1 << QByteArray("{}");
        // The header 01 00 00 01 means 16777217, one more than 16 MiB. It is refused on the header
        // alone, as no body is sent.
        QTest::newRow("over the limit") << QByteArray("\x01\x00\x00\x01", 4) << int(UnixSocketError::Code::frameTooLarge)
                                        << QByteArray();
    }

    void readingFrames()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, error);
        QFETCH(QByteArray, body);
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // One thread can play both ends: these few bytes fit in the socket's buffer, and closing
        // the writer gives the reader an end of stream instead of a wait.
        QCOMPARE(::write(pair[1], sent.constData(), size_t(sent.size())), ssize_t(sent.size()));
        ::close(pair[1]);
        UnixSocketConnection connection(pair[0]);
        try {
            const QByteArray read = connection.readFrame();
            // Getting here means a body came back, so a row that expects an error fails on this
            // line.
            QCOMPARE(error, -1);
            QCOMPARE(read, body);
        } catch (const UnixSocketError& failure) {
            QCOMPARE(int(failure.code()), error);
            if (failure.code() == UnixSocketError::Code::frameTooLarge)
                QCOMPARE(failure.description(), u"Frame size 16777217 exceeds the configured maximum"_s);
        }
    }

    // A declared length reserves nothing: what the reader holds follows
    // what came, and the body grows as it comes.
    void aDeclaredLengthReservesNothing()
    {
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
        // Declares 16777216 bytes and sends 100 of them.
        const QByteArray sent = QByteArray("\x01\x00\x00\x00", 4) + QByteArray(100, 'x');
        QCOMPARE(::write(pair[1], sent.constData(), size_t(sent.size())), ssize_t(sent.size()));
        FrameReader reader;
        while (reader.readSome(pair[0]) != FrameReader::Progress::none) {
        }
        QVERIFY(reader.hasHeader());
        QCOMPARE(reader.bodySoFar().size(), qsizetype(100));
        QVERIFY2(reader.heldBytes() < 64 * 1024, qPrintable(QString::number(reader.heldBytes())));
        const QByteArray more(300000, 'y');
        qsizetype written = 0;
        qsizetype read = 100;
        // Both ends are non-blocking and share this thread. A write may take only part of the
        // bytes, or fail while the buffer is full, so only a positive result counts, and draining
        // the reader in each turn makes room for the next write.
        while (written < more.size()) {
            const ssize_t wrote = ::write(pair[1], more.constData() + written, size_t(more.size() - written));
            if (wrote > 0)
                written += wrote;
            while (reader.readSome(pair[0]) != FrameReader::Progress::none) {
            }
            read = reader.bodySoFar().size();
        }
        QCOMPARE(read, qsizetype(100 + more.size()));
        // For the 300100 bytes read the bound is 2 * 300100 + 4096 = 604296.
        QVERIFY2(reader.heldBytes() <= 2 * read + 4096, qPrintable(QString::number(reader.heldBytes())));
        ::close(pair[0]);
        ::close(pair[1]);
    }

    // A stale file gives way; the socket is the owner's alone; a second
    // start keeps the first handler; stopping removes the file.
    void listening()
    {
        QTemporaryDir folder;
        const QString path = folder.path() + u"/daemon.sock"_s;
        // Binding a Unix socket fails where a file already exists, so start has to clear this one
        // away.
        QFile stale(path);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("old");
        stale.close();
        std::atomic<int> accepted = 0;
        {
            UnixSocketServer server(path);
            server.start([&](std::shared_ptr<UnixSocketConnection> connection) {
                // Counted before the answer is written. The client's readFrame returns only after
                // that write, so the check of accepted cannot come too early.
                ++accepted;
                connection->writeAll(QByteArray("\x00\x00\x00\x02ok", 6));
            });
            server.start([](std::shared_ptr<UnixSocketConnection>) { QFAIL("second handler used"); });
            struct stat info {};
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
            QVERIFY(S_ISSOCK(info.st_mode));
            QCOMPARE(info.st_mode & 0777, mode_t(0600));
            const int client = connectTo(path);
            QVERIFY(client >= 0);
            UnixSocketConnection reader(client);
            QCOMPARE(reader.readFrame(), QByteArray("ok"));
            QCOMPARE(accepted.load(), 1);
            server.stop();
            QVERIFY(!QFile::exists(path));
            QCOMPARE(connectTo(path), -1);
        }
    }

    void pathLimit()
    {
        QTemporaryDir folder;
        const qsizetype limit = UnixSocketServer::maxPathBytes();
        // On Linux sun_path has 108 bytes, and one of them is kept for the terminating zero.
        QCOMPARE(limit, qsizetype(107));
        UnixSocketServer longest(padPath(folder.path(), limit));
        longest.start([](std::shared_ptr<UnixSocketConnection>) {});
        QVERIFY(longest.isListening());
        longest.stop();
        UnixSocketServer tooLong(padPath(folder.path(), limit + 1));
        try {
            tooLong.start([](std::shared_ptr<UnixSocketConnection>) {});
            QFAIL("a path past the address field was bound");
        } catch (const UnixSocketError& error) {
            QCOMPARE(error.code(), UnixSocketError::Code::pathTooLong);
            QVERIFY(error.description().endsWith(u"is longer than 107 bytes (sun_path limit)"_s));
        }
        QVERIFY(!tooLong.isListening());
    }

    // Closing from another thread wakes a reader blocked on the socket.
    void closeWakesABlockedReader()
    {
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        auto connection = std::make_shared<UnixSocketConnection>(pair[0]);
        std::atomic<bool> ended = false;
        std::atomic<pid_t> readerThread = 0;
        std::thread reader([&] {
            // The kernel's thread id, which is the one that /proc lists under task.
            readerThread = ::gettid();
            try {
                // Closing is expected to end this with an exception, which must be caught here:
                // leaving the thread function, it would terminate the process.
                connection->readFrame();
            } catch (const UnixSocketError&) {
            }
            ended = true;
        });
        // Closed once the reader waits in its read.
        const auto blockedInRead = [&readerThread] {
            // For a blocked thread this file begins with the number of the system call it waits
            // in; for a running one it holds a word, which toLong turns into 0. The test thus
            // relies on readFrame blocking in recvfrom: with another call the condition would stay
            // false until QTRY_VERIFY gives up.
            QFile call(u"/proc/self/task/%1/syscall"_s.arg(readerThread.load()));
            return readerThread != 0 && call.open(QIODevice::ReadOnly)
                && call.readAll().split(' ').value(0).toLong() == SYS_recvfrom;
        };
        QTRY_VERIFY(blockedInRead());
        QVERIFY(!ended);
        connection->close();
        // Returns only if the close woke the reader; otherwise the test hangs here.
        reader.join();
        QVERIFY(ended);
        QVERIFY(connection->isClosed());
        ::close(pair[1]);
    }
};

TOVIMBLE_TEST(UnixSocketTest)
#include "UnixSocketTest.moc"
