/*
 * Sends one frame to a running DaemonServer many times, cut in different ways, and compares the
 * answers as text. For each data row the test starts a ServedTaskHost in a fresh data folder and
 * turns the JSON into a frame; answerInPieces opens a new DaemonClient for each way of cutting,
 * and answerTo condenses the reply, or the end of the connection, into a string. The socket lies
 * in that folder, so init must have made it before the server starts.
 */
#include "core/UuidText.h"

#include "AwaitTask.h"
#include "DaemonClient.h"
#include "ServedTaskHost.h"
#include "TestRegistry.h"

#include <QRandomGenerator>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kSplitsToken = u"frame-splits-test-token"_s;
const QUuid kSplitsCorrelation(u"{6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b}"_s);

// The first answer to the bytes, as "<kind>[ <error code>] <correlation>",
// or "closed" when the connection ended without one.
QString answerTo(DaemonClient& client)
{
    const std::optional<DaemonEnvelope> answer = client.read(20000);
    // Keeps two outcomes apart: some rows expect a closed connection, but none expects silence,
    // which must not pass for it.
    if (!answer)
        return client.closedByPeer() ? u"closed"_s : u"nothing"_s;
    if (!answer->response)
        return u"not a response"_s;
    QString text = QString::number(int(answer->response->kind));
    // An error answer thus has three words and a pong two.
    if (answer->response->error)
        text += u' ' + toString(answer->response->error->code());
    return text + u' ' + uuidText(answer->correlationID);
}

// Must build the same text as answerTo does for an error, so a change to one format needs the
// other. It expects the correlation id back, which fits only refusals that carry it.
QString expectedError(DaemonErrorCode code)
{
    return QString::number(int(DaemonResponse::Kind::error)) + u' ' + toString(code) + u' '
        + uuidText(kSplitsCorrelation);
}

} // namespace

// The same frame split in any way, over the socket to the real server,
// gets the answer it gets in one write.
class FrameSplitsTest : public QObject {
    Q_OBJECT

private:
    DaemonTestFolder m_folder;

    // Sends the frame in the pieces that end at `cuts`, each once the
    // daemon has taken the one before, and returns its answer.
    QString answerInPieces(const QString& socketPath, const QByteArray& frame, const QList<qsizetype>& cuts)
    {
        DaemonClient client(socketPath);
        if (!client.isConnected())
            return u"not connected"_s;
        qsizetype at = 0;
        // The cuts are absolute offsets in rising order: cuts 3 and 7 in a frame of 10 bytes give
        // the pieces 0-2, 3-6 and 7-9. With no cuts the whole frame goes out in the one call after
        // the loop.
        for (qsizetype cut : cuts) {
            client.sendBytes(frame.mid(at, cut - at));
            at = cut;
            // Without the wait the kernel could join this piece to the next and undo the split. An
            // unread answer ends the wait too, since a daemon that has already answered may leave
            // the rest untaken.
            if (!waitUntil([&] { return client.sentBytesTaken() || client.hasUnread(); }, "the piece taken"))
                return u"piece not taken"_s;
        }
        client.sendBytes(frame.mid(at));
        return answerTo(client);
    }

private slots:
    // QtTest runs init and cleanup around each data row, so every row has its own folder.
    void init() { QVERIFY(m_folder.renew()); }

    void cleanup() { m_folder.clear(); }

    void anAnswerDoesNotDependOnHowTheBytesCome_data()
    {
        const QByteArray id = uuidText(kSplitsCorrelation).toUtf8();
        const QByteArray token = kSplitsToken.toUtf8();
        const QByteArray ping = "\"request\":{\"ping\":{}}";
        const QString pong = QString::number(int(DaemonResponse::Kind::pong)) + u' ' + uuidText(kSplitsCorrelation);
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("answer");
        QTest::newRow("no token, blanks after the envelope")
            << "{\"protocolVersion\":1,\"correlationID\":\"" + id + "\"," + ping + "}\n \t"
            << expectedError(DaemonErrorCode::unauthorized);
        // With no token at all, the newer version decides the answer. In the row where a wrong
        // token comes ahead of the version, the answer is unauthorized.
        QTest::newRow("no token, a newer protocol, a blank after")
            << "{\"protocolVersion\":2,\"correlationID\":\"" + id + "\"," + ping + "} "
            << expectedError(DaemonErrorCode::protocolVersionMismatch);
        // An envelope without a request gets no error answer, only the end of the connection.
        QTest::newRow("no token, no request, a blank after")
            << "{\"protocolVersion\":1,\"correlationID\":\"" + id + "\"} " << u"closed"_s;
        QTest::newRow("no token, something after the envelope")
            << "{\"protocolVersion\":1,\"correlationID\":\"" + id + "\"," + ping + "} x" << u"closed"_s;
        QTest::newRow("a wrong token, a newer protocol after it")
            << "{\"correlationID\":\"" + id + "\",\"token\":\"wrong\",\"protocolVersion\":2," + ping + "}"
            << expectedError(DaemonErrorCode::unauthorized);
        // The word tru is not JSON, yet the refusal of the token is expected. A frame that comes
        // in one write must not be judged by its broken end when a split one is refused earlier.
        QTest::newRow("a wrong token, broken JSON after it")
            << "{\"correlationID\":\"" + id + "\",\"token\":\"wrong\"," + ping + ",\"x\":tru}"
            << expectedError(DaemonErrorCode::unauthorized);
        QTest::newRow("the token, a blank after the envelope")
            << "{\"correlationID\":\"" + id + "\",\"protocolVersion\":1," + ping + ",\"token\":\"" + token + "\"} "
            << pong;
        // Even with the right token, a byte after the closing brace ends the connection; the blank
        // in the row above is JSON whitespace and does no harm.
        QTest::newRow("the token, something after the envelope")
            << "{\"correlationID\":\"" + id + "\",\"protocolVersion\":1," + ping + ",\"token\":\"" + token + "\"}x"
            << u"closed"_s;
        QTest::newRow("the token under an escaped name")
            << "{\"\\u0074oken\":\"" + token + "\",\"correlationID\":\"" + id + "\",\"protocolVersion\":1," + ping + "}"
            << pong;
    }

    // Whole, byte by byte, cut once at every offset, and in random pieces.
    void anAnswerDoesNotDependOnHowTheBytesCome()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, answer);
        // One server takes all the splits of a row in turn, each over its own connection.
        ServedTaskHost served(m_folder.v2(), kSplitsToken);
        const DaemonServer& server = served.server;
        const QByteArray frame = frameFromJson(json);

        QCOMPARE(answerInPieces(server.socketPath(), frame, {}), answer);
        QList<qsizetype> everyByte;
        // Starts at 1 and stops before the size, because a cut at either end would make an empty
        // piece.
        for (qsizetype at = 1; at < frame.size(); ++at)
            everyByte.append(at);
        const QString byByte = answerInPieces(server.socketPath(), frame, everyByte);
        QVERIFY2(byByte == answer, qPrintable(u"byte by byte: "_s + byByte));
        for (qsizetype at = 1; at < frame.size(); ++at) {
            const QString got = answerInPieces(server.socketPath(), frame, {at});
            QVERIFY2(got == answer, qPrintable(u"cut after %1 bytes: %2"_s.arg(at).arg(got)));
        }
        QRandomGenerator random(4711);
        for (int round = 0; round < 4; ++round) {
            QList<qsizetype> cuts;
            // The first cut falls at 1 to 12 and the next ones 1 to 24 bytes further on, so they
            // rise strictly, as answerInPieces needs.
            for (qsizetype at = 1 + random.bounded(12); at < frame.size(); at += 1 + random.bounded(24))
                cuts.append(at);
            const QString got = answerInPieces(server.socketPath(), frame, cuts);
            QVERIFY2(got == answer, qPrintable(u"random pieces, round %1: %2"_s.arg(round).arg(got)));
        }
    }
};

TOVIMBLE_TEST(FrameSplitsTest)
#include "FrameSplitsTest.moc"
