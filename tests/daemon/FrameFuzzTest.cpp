/*
 * Feeds pseudo-random input to two incremental parsers and checks what they make of it.
 * EnvelopeFuzz builds JSON envelopes and damages some of them; each goes to three
 * DaemonEnvelopeScanner instances, whole, by the byte and in pieces, whose results are copied into
 * Scanned and compared, then held against the decoder's reading of the whole text. The second test
 * writes length-prefixed frames into a socket pair and lets FrameReader drain the other end. The
 * seeds are fixed, so adding or moving a random draw changes the cases that come after it.
 */
#include "core/JsonDecoding.h"
#include "core/UuidText.h"
#include "daemon/DaemonMessages.h"
#include "daemon/UnixSocket.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

class EnvelopeFuzz {
public:
    explicit EnvelopeFuzz(quint32 seed) : m_random(seed) {}

    // Gives 0 to n - 1, so n must be at least 1: below(10) yields 0 to 9.
    int below(int n) { return int(m_random.bounded(n)); }
    bool chance(int percent) { return below(100) < percent; }

    QByteArray blank()
    {
        static const QByteArray blanks[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
        // The bound must equal the number of entries in blanks; a larger one would read past the
        // array.
        return blanks[below(7)];
    }

    // A JSON text, its awkward characters included.
    QByteArray text(int longest = 24)
    {
        static const QStringList pieces{u"a"_s, u"\""_s, u"\\"_s, u"/"_s, u"}"_s, u"]"_s, u","_s, u"\u00e9"_s,
                                        u"\U0001F600"_s, u"\n"_s, u"\u0001"_s, u"token"_s, u" "_s, u":"_s};
        QString value;
        // The limit counts pieces, not bytes: at most longest - 1 are drawn, and one piece may be
        // five letters or grow into a longer escape.
        for (int i = 0, n = below(longest); i < n; ++i)
            value += pieces.at(below(int(pieces.size())));
        // QJsonDocument does the escaping, with the value as the only element of an array; cutting
        // the first and last byte then drops the brackets. For the value a, the array text ["a"]
        // has five bytes, and mid(1, 3) leaves the letter with its quotes.
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    }

    QByteArray uuid()
    {
        // The version and variant bits stay as drawn, so the text has the shape of a UUID but need
        // not be of a defined version.
        QByteArray bytes(16, Qt::Uninitialized);
        for (char& b : bytes)
            b = char(below(256));
        return '"' + uuidText(QUuid::fromRfc4122(bytes)).toLatin1() + '"';
    }

    QByteArray value(int depth = 0)
    {
        // Past depth 2 only the four scalars can be drawn, which bounds the recursion: containers
        // open at depths 0 to 2, and what lies at depth 3 is a scalar.
        switch (below(depth > 2 ? 4 : 6)) {
        case 0: return text();
        case 1: return QByteArray::number(below(2000) - 1000);
        case 2: return chance(50) ? "null" : "true";
        case 3: return "1.5e3";
        case 4: {
            QByteArray out = "[" + blank();
            for (int i = 0, n = below(4); i < n; ++i)
                out += (i ? "," : "") + blank() + value(depth + 1) + blank();
            return out + "]";
        }
        default: {
            QByteArray out = "{" + blank();
            for (int i = 0, n = below(4); i < n; ++i)
                out += (i ? "," : "") + blank() + text(6) + blank() + ":" + blank() + value(depth + 1);
            return out + blank() + "}";
        }
        }
    }

    // An envelope's members in any order, some left out, some odd.
    QByteArray envelope()
    {
        QList<QByteArray> members;
        static const QByteArray versions[] = {"1", "2", "1.0", "1e0", "-3", "9007199254740993", "1e300", "\"1\"", "true", "0.5"};
        // Seven draws in ten pick between the first two entries, the rest among all ten, so plain
        // versions prevail while strings, fractions, exponents and 9007199254740993, which a
        // double cannot hold exactly, come up too.
        if (chance(90))
            members += "\"protocolVersion\"" + blank() + ":" + blank() + versions[below(chance(70) ? 2 : 10)];
        if (chance(90))
            members += "\"correlationID\":" + blank() + (chance(90) ? uuid() : text());
        if (chance(85)) {
            // Kinds 0 to 5 are strings, 6 and 7 null, 8 a number and 9 an array. Kind 0 may run to
            // 699 pieces where the other strings stop at 39.
            const int kind = below(10);
            const QByteArray token = kind < 6   ? text(kind == 0 ? 700 : 40)
                                     : kind < 8 ? QByteArray("null")
                                     : kind < 9 ? QByteArray("7")
                                                : QByteArray("[\"a\"]");
            members += (chance(95) ? "\"token\"" : "\"\\u0074oken\"") + blank() + ":" + blank() + token;
        }
        if (chance(80)) {
            static const QByteArray requests[] = {"{\"ping\":{}}", "{\"status\":{}}", "{\"listTasks\":{}}"};
            members += "\"request\":" + (chance(80) ? requests[below(3)] : value());
        }
        // Since token is one of the pieces of text(), a name drawn here can repeat the real token
        // member, the case namesAMemberTwice looks for.
        for (int i = 0, n = below(3); i < n; ++i)
            members += text(8) + ":" + blank() + value();
        // A Fisher-Yates shuffle from the back: place i trades with one of 0 to i, itself
        // included. With no members the signed index starts at -1 and the loop does not run.
        for (qsizetype i = members.size() - 1; i > 0; --i)
            members.swapItemsAt(i, below(int(i) + 1));
        QByteArray out = blank() + "{" + blank();
        for (qsizetype i = 0; i < members.size(); ++i)
            out += (i ? "," + blank() : QByteArray()) + members.at(i) + blank();
        return out + "}" + blank();
    }

    // Makes one to three edits: overwrite a byte, remove up to eight, insert one, or cut off the
    // tail. Each offset is drawn from the current size, which earlier edits may have changed, and
    // the loop ends on an empty text because below(0) has no valid result.
    QByteArray mutated(QByteArray json)
    {
        // The last two are a stray continuation byte and a byte that UTF-8 never uses. sizeof also
        // counts the terminating zero, hence the - 1 in the draws below.
        static const char bytes[] = "{}[]\":,\\ tn0e-\x80\xff";
        for (int i = 0, n = 1 + below(3); i < n && !json.isEmpty(); ++i) {
            const int at = below(int(json.size()));
            switch (below(4)) {
            case 0: json[at] = bytes[below(sizeof bytes - 1)]; break;
            case 1: json.remove(at, 1 + below(8)); break;
            case 2: json.insert(at, bytes[below(sizeof bytes - 1)]); break;
            default: json.truncate(at); break;
            }
        }
        return json;
    }

private:
    QRandomGenerator m_random;
};

// Holds a scanner's results as one value, so the defaulted comparison covers them all; a field
// added here is compared between the three feeds without further code.
struct Scanned {
    int state;
    bool tokenRead;
    bool tokenTooLong;
    std::optional<QString> token;
    std::optional<qint64> version;
    QUuid correlationID;
    bool operator==(const Scanned&) const = default;
};

Scanned scannedOf(const DaemonEnvelopeScanner& scanner)
{
    // The braces fill Scanned by position, so this order must follow its members.
    return {int(scanner.state()), scanner.tokenRead(), scanner.tokenTooLong(), scanner.token(),
            scanner.protocolVersion(), scanner.correlationID()};
}

// Whether the JSON names a member twice at its top level: the decoder
// keeps one of them, the scanner the first it reads.
bool namesAMemberTwice(const QByteArray& json)
{
    // The quoted name is counted wherever it stands, nested values included. A needless match only
    // costs one comparison with the decoder.
    for (const char* name : {"\"token\"", "\"protocolVersion\"", "\"correlationID\""}) {
        if (json.count(name) > 1)
            return true;
    }
    return false;
}

// The first end is the non-blocking one, for reading; on failure both are -1. A blocking read on
// an empty socket would wait for bytes that the same thread has yet to write.
std::pair<int, int> socketPair()
{
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return {-1, -1};
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return {fds[0], fds[1]};
}

// The length header in big-endian order: 258 becomes 00 00 01 02.
QByteArray lengthOf(quint32 length)
{
    const char bytes[] = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
    return QByteArray(bytes, 4);
}

} // namespace

// Envelopes and frames made and mutated at random, with a fixed seed, fed
// whole, byte by byte and in random pieces.
class FrameFuzzTest : public QObject {
    Q_OBJECT

private slots:
    // The scanner reads the same however the bytes come, and where it
    // decides (a token, a version, a correlation id, no token at all) the
    // decoder of the whole frame reads the same.
    void theScannerAgreesWithTheDecoder()
    {
        EnvelopeFuzz fuzz(5150);
        int decided = 0;
        for (int round = 0; round < 4000; ++round) {
            QByteArray json = fuzz.envelope();
            if (fuzz.chance(40))
                json = fuzz.mutated(json);
            DaemonEnvelopeScanner whole;
            whole.feed(json);
            DaemonEnvelopeScanner byByte;
            for (const char c : json)
                byByte.feed(QByteArrayView(&c, 1));
            DaemonEnvelopeScanner inPieces;
            for (qsizetype at = 0; at < json.size();) {
                const qsizetype piece = std::min<qsizetype>(json.size() - at, 1 + fuzz.below(40));
                inPieces.feed(QByteArrayView(json).sliced(at, piece));
                at += piece;
            }
            const Scanned scanned = scannedOf(whole);
            QVERIFY2(scannedOf(byByte) == scanned, json.constData());
            QVERIFY2(scannedOf(inPieces) == scanned, json.constData());

            // Stays empty when the decoder refuses the text. That is normal for damaged input and
            // no failure in itself; the three scanners have been compared by then.
            std::optional<DaemonEnvelope> envelope;
            try {
                envelope = daemonJSONDecoder().decode(json);
            } catch (const JsonDecodeError&) {
            }
            // Has to come before the continue below, which skips the texts the decoder refused.
            if (scanned.state == int(DaemonEnvelopeScanner::State::trailingBytes))
                QVERIFY2(!envelope, json.constData());
            if (!envelope || namesAMemberTwice(json))
                continue;
            ++decided;
            // The comparison runs one way: only what the scanner has read is held against the
            // decoder, since it may have stopped before it saw the rest.
            if (scanned.tokenRead && !scanned.tokenTooLong)
                QVERIFY2(scanned.token == envelope->token, json.constData());
            if (scanned.version)
                QVERIFY2(*scanned.version == envelope->protocolVersion, json.constData());
            if (!scanned.correlationID.isNull())
                QVERIFY2(scanned.correlationID == envelope->correlationID, json.constData());
            // Only at the end of the envelope does an unread token mean that there is none; in
            // other states it may just not have come yet.
            if (scanned.state == int(DaemonEnvelopeScanner::State::ended) && !scanned.tokenRead)
                QVERIFY2(!envelope->token, json.constData());
        }
        // Enough of them are whole envelopes for the comparison to mean something.
        QVERIFY(decided > 500);
    }

    // Frames of every length the bound allows, bounds past it, and cut
    // ones, in random pieces: each body as sent, a refusal where one is
    // due, and never more held than what came allows.
    void framesInRandomPiecesAreReadAsSent()
    {
        QRandomGenerator random(8086);
        constexpr quint32 kBound = 100'000;
        for (int round = 0; round < 200; ++round) {
            const std::pair<int, int> ends = socketPair();
            const int readEnd = ends.first;
            int writer = ends.second;
            QVERIFY(readEnd >= 0);
            // The guard holds writer by reference because the loop closes that end itself and sets
            // it to -1. Closing the old number again could hit a descriptor opened since.
            const auto closeBoth = qScopeGuard([readEnd, &writer] {
                ::close(readEnd);
                if (writer >= 0)
                    ::close(writer);
            });
            const int kind = int(random.bounded(10));
            // Kind 0 is an empty frame and kind 1 declares at least 100001, one past the bound;
            // the others draw 0 to 100000.
            const quint32 length = kind == 0 ? 0 : kind == 1 ? kBound + 1 + random.bounded(1u << 30) : random.bounded(kBound + 1);
            QByteArray body(qsizetype(std::min(length, kBound)), Qt::Uninitialized);
            for (char& b : body)
                b = char(random.bounded(256));
            const bool cut = kind == 2 && length > 0;
            QByteArray bytes = lengthOf(length) + (kind == 1 ? QByteArray(100, 'x') : body);
            // Keeps the header and 0 to length - 1 bytes of the body, so at least one is missing;
            // a length of 0 could not be cut that way. Kind 3 keeps at most three bytes of the
            // header.
            if (cut)
                bytes.truncate(4 + random.bounded(int(length)));
            else if (kind == 3)
                bytes.truncate(random.bounded(4));

            FrameReader reader(kBound);
            qsizetype sent = 0;
            std::optional<QByteArray> read;
            std::optional<UnixSocketError::Code> refused;
            // Each turn writes one piece, or closes the writer once all is sent, and then drains
            // the reader. The close is what ends the cut frames: without it the reader would go on
            // finding nothing and the loop would not finish.
            while (!read && !refused) {
                if (sent < bytes.size()) {
                    // The inner draw is nonzero in three of four cases, which gives pieces of 1 to
                    // 64 bytes; the fourth allows up to 20000.
                    const qsizetype piece = std::min<qsizetype>(bytes.size() - sent, 1 + random.bounded(random.bounded(4) ? 64 : 20000));
                    const ssize_t wrote = ::write(writer, bytes.constData() + sent, size_t(piece));
                    QVERIFY(wrote > 0);
                    sent += wrote;
                } else if (writer >= 0) {
                    ::close(writer);
                    writer = -1;
                }
                try {
                    FrameReader::Progress progress = FrameReader::Progress::some;
                    while (progress == FrameReader::Progress::some) {
                        progress = reader.readSome(readEnd);
                        const qsizetype got = reader.bodySoFar().size();
                        // Twice the body so far, but at least 4096: 100 bytes read allow 4096
                        // held, 10000 allow 20000.
                        QVERIFY2(reader.heldBytes() <= std::max<qsizetype>(4096, 2 * got), qPrintable(QString::number(round)));
                        // The declared length is a second ceiling, so a doubling buffer has to
                        // clip its last step, and an empty frame may hold nothing.
                        QVERIFY(reader.heldBytes() <= qint64(length));
                    }
                    if (progress == FrameReader::Progress::frameComplete)
                        read = reader.takeBody();
                } catch (const UnixSocketError& error) {
                    refused = error.code();
                }
            }
            if (kind == 1) {
                QCOMPARE(refused, std::optional(UnixSocketError::Code::frameTooLarge));
            } else if (cut || kind == 3) {
                QVERIFY(refused);
                // The cut may fall on a boundary, with nothing sent or a header without a body, or
                // inside the header or body, so either code will do.
                QVERIFY(*refused == UnixSocketError::Code::truncatedFrame || *refused == UnixSocketError::Code::peerClosed);
            } else {
                QVERIFY2(read, qPrintable(QString::number(round)));
                QCOMPARE(*read, body);
            }
        }
    }
};

TOVIMBLE_TEST(FrameFuzzTest)
#include "FrameFuzzTest.moc"
