/*
 * Checks how replies are split and marked up for chat platforms, how platform users map to
 * conversations, and how the Telegram adapter copes with refusals, rate limits and failures. Qt
 * Test runs the private slots; a slot with a partner ending in _data runs once for each row that
 * partner adds. Asynchronous calls go through awaitTask, which hands back the result or lets the
 * task's exception through. The network tests point the adapter at an in-process fake server,
 * whose script hook can replace single answers. Tests build their own objects, and the only state
 * at file level is the list of captured log lines, which is cleared before use.
 */
#include "gateway/PlatformMessageFormatter.h"
#include "gateway/PlatformSessionStore.h"
#include "gateway/telegram/TelegramAdapter.h"
#include "storage/AgentDatabase.h"

#include "AwaitTask.h"
#include "TelegramFixture.h"
#include "TestRegistry.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// At file scope because a Qt message handler is a plain function pointer and cannot capture a
// local list.
QStringList platformLogLines;

// Ignores the message type, so debug output is collected as well as warnings. Nothing is passed on
// to the earlier handler, so messages don't reach the usual output while this one is installed.
void capturePlatformLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    platformLogLines << message;
}

} // namespace

// The pieces under the gateway: the formatter, the session table and the
// Telegram adapter against a local Bot API server.
class PlatformPartsTest : public QObject {
    Q_OBJECT

private slots:
    // The rows fix the order in which break points are preferred and what happens to the separator
    // at a cut. The unit travels as an int and is cast back to the enum in the test.
    void splittingCountsAsThePlatformDoes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<int>("unit");
        QTest::addColumn<QStringList>("chunks");
        const int utf16 = int(PlatformLengthUnit::utf16);
        const int points = int(PlatformLengthUnit::codePoints);
        QTest::newRow("exactly max") << u"abcde"_s << 5 << points << QStringList{u"abcde"_s};
        // Empty text still gives one chunk, an empty one, not an empty list.
        QTest::newRow("empty") << QString() << 5 << points << QStringList{QString()};
        QTest::newRow("no break") << u"abcdef"_s << 5 << points << QStringList{u"abcde"_s, u"f"_s};
        // The first ten characters end in a space, so the cut falls there. The space itself is
        // dropped, leaving chunks of 9 and 4.
        QTest::newRow("space") << u"abcd efgh ijkl"_s << 10 << points << QStringList{u"abcd efgh"_s, u"ijkl"_s};
        // A blank line beats later, weaker breaks: "ab" goes out alone though more would fit. The
        // remaining 13 characters still exceed 12, so the single newline is used next, and the
        // last 10 fit whole.
        QTest::newRow("paragraph first") << u"ab\n\ncd\ne.f ghijkl"_s << 12 << points
                                         << QStringList{u"ab"_s, u"cd"_s, u"e.f ghijkl"_s};
        // The full stop stays with its sentence while the space after it goes: 8 characters, then
        // 10.
        QTest::newRow("full stop kept") << u"One two. Three four"_s << 12 << points
                                        << QStringList{u"One two."_s, u"Three four"_s};
        // Breaking at the leading blank line would give an empty first chunk. The newlines are
        // dropped instead, and the eight letters are cut hard at 5.
        QTest::newRow("paragraph at the start") << u"\n\nabcdefgh"_s << 5 << points
                                                << QStringList{u"abcde"_s, u"fgh"_s};
        // Four faces are 8 UTF-16 units: Telegram needs two messages where
        // counting characters would send one over its limit.
        const QString face = u"\U0001F600"_s;
        QTest::newRow("emoji by UTF-16") << face.repeated(4) << 6 << utf16
                                         << QStringList{face.repeated(3), face};
        QTest::newRow("emoji by code points") << face.repeated(4) << 6 << points << QStringList{face.repeated(4)};
        // Three faces of 2 units each and two joiners of 1 make 8. Two families are 16 units, and
        // a cut at the limit of 10 would land inside the second, so the cut moves back to 8.
        const QString family = u"\U0001F468\u200D\U0001F469\u200D\U0001F467"_s;  // 8 units, one character
        QTest::newRow("never inside a character") << family + family << 10 << utf16 << QStringList{family, family};
    }

    void splittingCountsAsThePlatformDoes()
    {
        QFETCH(QString, text);
        QFETCH(int, max);
        QFETCH(int, unit);
        QFETCH(QStringList, chunks);
        const QStringList got = PlatformMessageFormatter::splitMessage(text, max, PlatformLengthUnit(unit));
        QCOMPARE(got, chunks);
        // Measures the chunks with the formatter's own length function, so a row whose expected
        // chunks break the limit fails too.
        for (const QString& chunk : got)
            QVERIFY(PlatformMessageFormatter::length(chunk, PlatformLengthUnit(unit)) <= max);
    }

    // Platform names are matched exactly: "Slack" with a capital gets no conversion. For Slack,
    // double stars become single and the language tag after a code fence is dropped, while
    // WhatsApp keeps the tag. Bold that runs across a line break is left as it was.
    void dialectsAndFinalReply()
    {
        QCOMPARE(PlatformMessageFormatter::format(u"**Done** and **more**"_s, u"slack"_s), u"*Done* and *more*"_s);
        QCOMPARE(PlatformMessageFormatter::format(u"**Done**"_s, u"telegram"_s), u"**Done**"_s);
        QCOMPARE(PlatformMessageFormatter::format(u"**Done**"_s, u"Slack"_s), u"**Done**"_s);
        QCOMPARE(PlatformMessageFormatter::format(u"```json\n{}\n```"_s, u"slack"_s), u"```\n{}\n```"_s);
        QCOMPARE(PlatformMessageFormatter::format(u"```json\n{}\n```"_s, u"whatsapp"_s), u"```json\n{}\n```"_s);
        QCOMPARE(PlatformMessageFormatter::format(u"**a\nb**"_s, u"whatsapp"_s), u"**a\nb**"_s);

        QList<AssistantMessage> messages{AssistantMessage::make(MessageRole::user, u"q"_s),
                                         AssistantMessage::make(MessageRole::assistant, u"words"_s),
                                         AssistantMessage::make(MessageRole::assistant, u"  \n "_s)};
        // The last assistant message is only whitespace, so the search goes back to "words". With
        // just the user's message left, the fixed fallback text is returned.
        QCOMPARE(PlatformMessageFormatter::finalReplyText(messages, u"telegram"_s), u"words"_s);
        QCOMPARE(PlatformMessageFormatter::finalReplyText(messages.mid(0, 1), u"telegram"_s), u"(No response)"_s);
    }

    // Stray markup is escaped so Telegram accepts the message; bold, code
    // and links keep their form.
    void telegramMarkdownEscapesStrayMarkup_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        QTest::newRow("underscore") << u"snake_case"_s << u"snake\\_case"_s;
        QTest::newRow("lone star") << u"2 * 3"_s << u"2 \\* 3"_s;
        // The double stars become Telegram's single ones, while the underscore inside is still
        // escaped.
        QTest::newRow("bold") << u"**big_deal**"_s << u"*big\\_deal*"_s;
        // Text inside closed code is left alone, since a backslash there would be shown to the
        // reader. An unclosed backtick, as in the next row, is escaped instead.
        QTest::newRow("code") << u"`a_b` and ```x_y```"_s << u"`a_b` and ```x_y```"_s;
        QTest::newRow("open code") << u"a `b"_s << u"a \\`b"_s;
        // Only the label is escaped; a backslash in the address would change where the link leads.
        QTest::newRow("link") << u"[a_b](https://x.org/a_b)"_s << u"[a\\_b](https://x.org/a_b)"_s;
        QTest::newRow("lone bracket") << u"[1"_s << u"\\[1"_s;
    }

    void telegramMarkdownEscapesStrayMarkup()
    {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(PlatformMessageFormatter::telegramMarkdown(text), escaped);
    }

    // A session is keyed by platform and user id together, so the same "42" on two platforms has
    // two separate entries. Saving an existing key again replaces its conversation.
    void sessionsMapEachPersonToOneConversation()
    {
        // Declared first so that it is destroyed last, after the store and the database that use
        // the file inside it.
        QTemporaryDir folder;
        auto database = std::make_shared<AgentDatabase>(folder.filePath(u"agent.db"_s));
        PlatformSessionStore sessions(database);
        const QUuid first = QUuid::createUuid();
        const QUuid second = QUuid::createUuid();
        QVERIFY(!awaitTask(sessions.lookupConversation(u"telegram"_s, u"42"_s)));
        awaitTask(sessions.saveSession(u"telegram"_s, u"42"_s, first, u"Ada"_s));
        awaitTask(sessions.saveSession(u"telegram"_s, u"42"_s, second, std::nullopt));
        awaitTask(sessions.saveSession(u"discord"_s, u"42"_s, first, std::nullopt));
        QCOMPARE(awaitTask(sessions.lookupConversation(u"telegram"_s, u"42"_s)), std::optional(second));
        QCOMPARE(awaitTask(sessions.lookupConversation(u"discord"_s, u"42"_s)), std::optional(first));
        // Reads the table directly to see the stored name. Filtering by platform alone is enough
        // because Telegram has a single row at this point.
        const QString name = database->dbPool().read([](SqliteDatabase& db) {
            SqliteStatement statement =
                db.prepare(u"SELECT user_display_name FROM platform_sessions WHERE platform = 'telegram'"_s);
            statement.step();
            return statement.text(0);
        });
        QCOMPARE(name, u"Ada"_s);  // a save without a name keeps it

        awaitTask(sessions.removeSession(u"telegram"_s, u"42"_s));
        // Removing or touching an unknown user must finish without throwing; an exception would
        // come out of awaitTask and fail the test.
        awaitTask(sessions.removeSession(u"telegram"_s, u"nobody"_s));
        awaitTask(sessions.touchSession(u"telegram"_s, u"nobody"_s));
        QVERIFY(!awaitTask(sessions.lookupConversation(u"telegram"_s, u"42"_s)));
        QVERIFY(awaitTask(sessions.lookupConversation(u"discord"_s, u"42"_s)));

        // An id stored in lower case still reads.
        database->dbPool().write([&](SqliteDatabase& db) {
            db.prepare(u"UPDATE platform_sessions SET conversation_id = lower(conversation_id)"_s).run();
        });
        QCOMPARE(awaitTask(sessions.lookupConversation(u"discord"_s, u"42"_s)), std::optional(first));
    }

    // Seconds from a platform become a time only when they are a finite
    // number within the calendar; anything else is left to the caller.
    void platformSecondsBecomeATimeOnlyWithinRange_data()
    {
        QTest::addColumn<QString>("text");
        // Since -1 stands for no result, a time before 1970 can't be expected in this table.
        QTest::addColumn<qint64>("msecs");  // -1: no time
        QTest::newRow("whole") << u"1700000000"_s << qint64(1'700'000'000'000);
        QTest::newRow("fraction kept") << u"1700000000.250"_s << qint64(1'700'000'000'250);
        QTest::newRow("not a number") << u"abc"_s << qint64(-1);
        QTest::newRow("too far ahead") << u"1e300"_s << qint64(-1);
        QTest::newRow("too far back") << u"-1e300"_s << qint64(-1);
        // 253402300800 is the first second of the year 10000, one past the last accepted value.
        QTest::newRow("beyond 9999") << u"253402300800"_s << qint64(-1);
        QTest::newRow("not finite") << u"inf"_s << qint64(-1);
        QTest::newRow("no number at all") << u"nan"_s << qint64(-1);
    }
    void platformSecondsBecomeATimeOnlyWithinRange()
    {
        QFETCH(QString, text);
        QFETCH(qint64, msecs);
        const std::optional<QDateTime> time = platformTimeFromSeconds(text);
        // Presence is compared first, so that a missing time fails here and is not dereferenced
        // below.
        QCOMPARE(time.has_value(), msecs >= 0);
        if (time)
            QCOMPARE(time->toMSecsSinceEpoch(), msecs);
    }

    // Plain http to an outside host throws, while the fake server's local address is accepted. A
    // wrong token is treated differently by the two calls: testConnection returns false, but start
    // throws and leaves the status at "error".
    void anAddressOtherThanHttpsOrLoopbackIsRefused()
    {
        QNetworkAccessManager network;
        TelegramAdapter plain(QString::fromLatin1(FakeTelegram::kToken), &network, u"http://example.com"_s);
        QVERIFY_THROWS_EXCEPTION(TelegramError, awaitTask(plain.testConnection()));
        FakeTelegram telegram;
        TelegramAdapter local(QString::fromLatin1(FakeTelegram::kToken), &network, telegram.baseURL());
        QVERIFY(awaitTask(local.testConnection()));
        TelegramAdapter wrongToken(u"1:other"_s, &network, telegram.baseURL());
        QVERIFY(!awaitTask(wrongToken.testConnection()));
        QVERIFY_THROWS_EXCEPTION(TelegramError, awaitTask(wrongToken.start(std::nullopt, {})));
        QCOMPARE(toString(wrongToken.status()), u"error"_s);
    }

    // Markup Telegram refuses goes again as plain text; the text is never
    // left at the placeholder.
    void refusedMarkdownIsSentAgainAsPlainText()
    {
        QNetworkAccessManager network;
        FakeTelegram telegram;
        // Refuses any call that carries parse_mode, for sends and edits alike. Returning nullopt
        // leaves the call to the fake server's usual answer, so the retry without parse_mode
        // succeeds.
        telegram.script = [](const FakeTelegram::Call& call) -> std::optional<FakeTelegram::Response> {
            if (call.body.contains(u"parse_mode"_s))
                return FakeTelegram::Response::json(
                    400, QJsonObject{{u"ok"_s, false}, {u"error_code"_s, 400},
                                     {u"description"_s, u"Bad Request: can't parse entities"_s}});
            return std::nullopt;
        };
        TelegramAdapter adapter(QString::fromLatin1(FakeTelegram::kToken), &network, telegram.baseURL());
        QCOMPARE(awaitTask(adapter.sendMessage(u"42"_s, u"a_b *c"_s)), u"500"_s);
        awaitTask(adapter.editMessage(u"500"_s, u"42"_s, u"d_e"_s));
        const QList<FakeTelegram::Call> sends = telegram.callsOf(u"sendMessage"_s);
        QCOMPARE(sends.size(), 2);
        // The first attempt carries the escaped text; the second must go back to the original, or
        // the reader would see the backslashes.
        QCOMPARE(sends[0].text(), u"a\\_b \\*c"_s);
        QCOMPARE(sends[0].body.value(u"parse_mode"_s).toString(), u"Markdown"_s);
        QCOMPARE(sends[1].text(), u"a_b *c"_s);
        QVERIFY(!sends[1].body.contains(u"parse_mode"_s));
        // The edit went through the same refusal, so the message ends with the raw text of the
        // retry.
        QCOMPARE(telegram.shown(u"42"_s, 500), u"d_e"_s);
    }

    // A 429 waits as long as Telegram says and tries again.
    void aRateLimitWaitsForRetryAfter()
    {
        QNetworkAccessManager network;
        FakeTelegram telegram;
        int limited = 0;
        telegram.script = [&](const FakeTelegram::Call& call) -> std::optional<FakeTelegram::Response> {
            // The method is tested first, so other calls don't use up the single 429. The first
            // send is refused and the second goes through, which gives the two calls counted
            // below.
            if (call.method == u"sendMessage"_s && limited++ == 0)
                return FakeTelegram::Response::json(
                    429, QJsonObject{{u"ok"_s, false}, {u"error_code"_s, 429},
                                     {u"parameters"_s, QJsonObject{{u"retry_after"_s, 1}}}});
            return std::nullopt;
        };
        TelegramAdapter adapter(QString::fromLatin1(FakeTelegram::kToken), &network, telegram.baseURL());
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(awaitTask(adapter.sendMessage(u"42"_s, u"hi"_s)), u"500"_s);
        // The scripted retry_after of 1 is in seconds, hence at least 1000 ms.
        QVERIFY(clock.elapsed() >= 1000);
        QCOMPARE(telegram.callsOf(u"sendMessage"_s).size(), 2);
    }

    // Neither a failure's text nor the log shows the bot token, though the
    // token is part of every address.
    void theTokenNeverReachesAnErrorOrTheLog()
    {
        QNetworkAccessManager network;
        FakeHttpServer closed;
        // The address is taken while the server is still listening; closing it then makes the
        // connection in start fail.
        const QString address = closed.baseURL();
        closed.close();
        platformLogLines.clear();
        // The handler applies to the whole process, so the previous one is kept and put back once
        // polling has stopped.
        const QtMessageHandler previous = qInstallMessageHandler(capturePlatformLog);
        TelegramAdapter adapter(QString::fromLatin1(FakeTelegram::kToken), &network, address);
        QString failure;
        try {
            awaitTask(adapter.start(std::nullopt, {}));
        } catch (const TelegramError& error) {
            failure = error.message();
        }
        FakeTelegram telegram;
        telegram.pollsFail = true;
        TelegramAdapter polling(QString::fromLatin1(FakeTelegram::kToken), &network, telegram.baseURL());
        awaitTask(polling.start(std::nullopt, {}));
        // The start succeeds even though polls fail, and the status changes only after a poll has
        // run. The macro therefore keeps the event loop going and checks again until it matches or
        // times out.
        QTRY_COMPARE(toString(polling.status()), u"error"_s);
        awaitTask(polling.stop());
        qInstallMessageHandler(previous);
        // Without this check, and the one for "Telegram poll error" below, the searches for SECRET
        // would also pass on empty text. Those searches prove something only while kToken contains
        // that word.
        QVERIFY(!failure.isEmpty());
        QVERIFY2(!failure.contains(u"SECRET"_s), qPrintable(failure));
        QVERIFY(platformLogLines.join(u'\n').contains(u"Telegram poll error"_s));
        QVERIFY2(!platformLogLines.join(u'\n').contains(u"SECRET"_s), qPrintable(platformLogLines.join(u'\n')));
    }
};

// The moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would not be compiled in.
TOVIMBLE_TEST(PlatformPartsTest)
#include "PlatformPartsTest.moc"
