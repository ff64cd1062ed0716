/*
 * Checks how a conversation is stored as JSON and read back, and how its preview, automatic title
 * and update time come about. Helper functions build a fully filled conversation and variants of
 * it; the tests send these through toJson and one of two encoders, then back through fromJson, and
 * compare records or bytes. Bad input has two outcomes here: a JsonDecodeError for a broken strict
 * field, or a logged warning with the damaged part left out. Slots ending in _data fill the table
 * for the slot of the same name. The tests share no state, since each builds its own input.
 */
#include "conversation/CollaborationSession.h"
#include "conversation/Conversation.h"
#include "conversation/ConversationFile.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

// The expected warnings contain this text as it stands and match case, so the log has to print ids
// in upper case and without braces.
const char* const conversationID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// The trailing Z in the text makes the result UTC. Text that does not parse gives an invalid
// QDateTime and no error, so a typo shows up only in a later comparison.
QDateTime at(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
}

// Replaces the timestamp from make with a fixed one in whole seconds, so the value does not depend
// on the clock.
AssistantMessage message(MessageRole role, const QString& text, const char* time = "2025-03-01T10:00:00Z")
{
    AssistantMessage m = AssistantMessage::make(role, text);
    m.timestamp = at(time);
    return m;
}

// Sets every optional field of the conversation itself, so a round trip reveals a key that is
// written but not read. The ids from createUuid differ from call to call, so two calls never give
// equal conversations: a test that compares must keep one instance as its original.
Conversation fullConversation()
{
    Conversation c;
    c.id = QUuid::fromString(QLatin1String(conversationID));
    c.title = QStringLiteral("Trip planning");
    c.messages = {message(MessageRole::user, QStringLiteral("Plan a trip")),
                  message(MessageRole::assistant, QStringLiteral("Sure"), "2025-03-01T10:00:05Z")};
    c.profileID = QUuid::createUuid();
    CollaborationSession session;
    session.id = QUuid::createUuid();
    session.activeAgentID = QStringLiteral("researcher");
    session.isActive = true;
    HandoffRecord handoff;
    handoff.id = QUuid::createUuid();
    // fromAgentID is left unset here; everyRecordRoundTrips relies on that when it checks that the
    // key is missing from the JSON.
    handoff.toAgentID = QStringLiteral("researcher");
    handoff.reason = QStringLiteral("needs sources");
    handoff.contextSummary = QStringLiteral("user wants a trip");
    handoff.completedWork = QStringLiteral("outline");
    handoff.timestamp = at("2025-03-01T10:00:03Z");
    handoff.messageIndex = 1;
    session.handoffHistory = {handoff};
    c.collaborationSession = session;
    c.isPinned = true;
    c.folderName = QStringLiteral("Travel");
    c.createdAt = at("2025-03-01T09:59:00Z");
    c.updatedAt = at("2025-03-01T10:00:05Z");
    c.sourcePlatform = QStringLiteral("telegram");
    CompactedSegment segment;
    segment.id = QUuid::createUuid();
    segment.compactedAt = at("2025-03-01T10:30:00Z");
    segment.summary = QStringLiteral("Earlier: greetings");
    segment.originalMessages = {message(MessageRole::user, QStringLiteral("hello"))};
    c.compactedHistory = QList<CompactedSegment>{segment};
    c.parentID = QUuid::createUuid();
    c.forkedFromMessageID = QUuid::createUuid();
    c.privacy = ConversationPrivacy::normal;
    return c;
}

// Text that is no JSON object turns into an empty object at this point, so the failure is reported
// for a missing key and not as a parse error.
Conversation decode(const QByteArray& json)
{
    return Conversation::fromJson(QJsonDocument::fromJson(json).object());
}

// A conversation whose every stored field holds `text` or `number`.
Conversation conversationHolding(const QString& text, double number)
{
    Conversation c = fullConversation();
    c.title = text;
    c.folderName = text;
    AssistantMessage said = message(MessageRole::assistant, text, "2025-03-01T10:00:07Z");
    MessageMetadata metadata;
    metadata.modelUsed = text;
    // 2^60 lies far above 2^53, the limit up to which a double holds every integer, but as a power
    // of two it still has an exact double.
    metadata.tokensUsed = qint64(1) << 60;
    metadata.latencyMs = number;
    metadata.appUsed = text;
    // The first attachment has a slash and a blank in its path, and the second has its optional
    // field absent.
    metadata.imageAttachments = QList<ImageAttachment>{{QStringLiteral("/tmp/a b.png"), text}, {text, std::nullopt}};
    // Negative and zero counts have to survive as they are; treating 0 as unset would break the
    // comparison.
    metadata.inputTokens = -7;
    metadata.outputTokens = 0;
    metadata.sourcePlatform = text;
    metadata.platformMessageID = text;
    metadata.cacheCreationInputTokens = 12;
    // 2^53 + 1 has no exact double. A detour through double would turn it into 9007199254740992,
    // so this field shows whether integers stay integers.
    metadata.cacheReadInputTokens = 9007199254740993;
    metadata.costUSD = number;
    metadata.wasShadow = false;
    metadata.groundingStatus = text;
    metadata.groundingNote = text;
    metadata.healingNote = text;
    metadata.stopReason = text;
    metadata.author = text;
    said.metadata = metadata;
    ToolCall call;
    call.id = text;
    call.name = QStringLiteral("web_search");
    // The text serves as an object key too, so keys must be escaped like values. The nested array
    // mixes a number, a boolean, null, an empty object, an empty array and text.
    call.arguments = toolValueObjectFromJson(QJsonObject{
        {text, text},
        {QStringLiteral("nested"), QJsonArray{number, true, QJsonValue(), QJsonObject{}, QJsonArray{}, text}},
        {QStringLiteral("count"), 3}});
    said.toolCalls = QList<ToolCall>{call};
    c.messages.append(said);
    AssistantMessage result = message(MessageRole::tool, text, "2025-03-01T10:00:08Z");
    // The fourth member, cached, keeps its default: a set flag is not stored, and the conversation
    // read back would then differ.
    result.toolResult = ToolResultPayload{text, text, true};
    c.messages.append(result);
    c.messages.append(message(MessageRole::user, QString(), "2025-03-01T10:00:09Z"));
    return c;
}

// Puts extra in front of the closing brace, so it must be empty or start with a comma. With
// ,"isPinned":1 the text ends in "messages":[],"isPinned":1}.
QByteArray minimal(const QByteArray& extra)
{
    return QByteArray(R"({"id":")") + conversationID + R"(","title":"T","messages":[])" + extra + "}";
}

} // namespace

// Qt Test runs the private slots only, so a new test has to be declared among them. A _data slot
// must add its columns under the same names and types that QFETCH uses in its partner.
class ConversationTest : public QObject {
    Q_OBJECT

private slots:
    // Equal text shows that whatever was written is also read; equal records show that no compared
    // field was left unwritten. Neither check replaces the other.
    void everyRecordRoundTrips()
    {
        const Conversation conversation = fullConversation();
        const QByteArray text = encodeJson(conversation.toJson());
        const Conversation decoded = decode(text);
        QCOMPARE(encodeJson(decoded.toJson()), text);
        QVERIFY(decoded == conversation);

        const CollaborationSession session = *conversation.collaborationSession;
        QVERIFY(CollaborationSession::fromJson(session.toJson()) == session);
        QVERIFY(!session.handoffHistory[0].toJson().contains("fromAgentID"));
        const CompactedSegment segment = conversation.compactedHistory->first();
        QVERIFY(CompactedSegment::fromJson(segment.toJson()) == segment);

        // Tests the equality operator itself. If a change of messageIndex from 1 to 2, deep inside
        // the session, went unnoticed, the comparisons above would prove little.
        Conversation changed = conversation;
        changed.collaborationSession->handoffHistory[0].messageIndex = 2;
        QVERIFY(!(changed == conversation));
    }

    void fileTextIsThatOfTheRecordsJson_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("number");
        // False where JSON text cannot give the value back. The bytes are still compared for those
        // rows; only the reading is skipped.
        QTest::addColumn<bool>("readsBack");
        QTest::newRow("plain") << QStringLiteral("Plan a trip") << 0.0042 << true;
        QTest::newRow("escapes") << QStringLiteral("q\" b\\ s/ a//b\t\n\r\b\f end") << 3.0 << true;
        // JSON requires escapes for characters below 0x20 but not for DEL, 0x7f. Since -0.0 equals
        // 0.0 in C++, a lost sign would show only in the byte comparison, not in the record
        // comparison.
        QTest::newRow("controls and DEL") << QString::fromUtf8("\x01\x1f\x7f x") << -0.0 << true;
        // Includes a line separator and a byte order mark within the text, and a character outside
        // the 16-bit range. 1e21 is an integral value too large for a 64-bit integer.
        QTest::newRow("non-ASCII") << QString::fromUtf8("Café 東京 😀 \u2028 \uFEFF é") << 1e21 << true;
        // A high half before a letter, two low halves in a row, a high half directly before a
        // whole emoji, and one at the very end. The encoder must not pair the third with the
        // emoji's own high half, or the emoji is lost.
        QTest::newRow("lone surrogates")
            << (QString(QChar(0xD800)) + QStringLiteral("a") + QChar(0xDC00) + QChar(0xDC00) + QChar(0xD800)
                + QStringLiteral("😀") + QChar(0xD83D))
            << 1e-7 << false;
        // NaN has no JSON number and is not even equal to itself, so the record comparison could
        // not hold.
        QTest::newRow("empty, not a number") << QString() << qQNaN() << false;
        // 2^53 + 2 is even and therefore has an exact double, which is why this row can read back.
        QTest::newRow("large numbers") << QStringLiteral("x") << 9007199254740994.0 << true;
    }

    void fileTextIsThatOfTheRecordsJson()
    {
        QFETCH(QString, text);
        QFETCH(double, number);
        QFETCH(bool, readsBack);
        // The file's text as the stores write JSON, with every "/" escaped.
        const auto reference = [](const Conversation& c) {
            // In JSON text a slash occurs only inside strings, so replacing it throughout the
            // bytes cannot touch the structure.
            QByteArray bytes = encodeJson(c.toJson());
            return bytes.replace('/', "\\/");
        };
        const Conversation conversation = conversationHolding(text, number);
        const QByteArray file = encodeConversationFile(conversation);
        QCOMPARE(file, reference(conversation));
        // Reading goes through Qt's parser, which also shows that the encoder's output is valid
        // JSON.
        if (readsBack)
            QVERIFY(decode(file) == conversation);
        // Covers the other end: no optional fields and an empty message list.
        const Conversation empty = Conversation::make();
        QCOMPARE(encodeConversationFile(empty), reference(empty));
    }

    void minimalFileTakesTheDefaults()
    {
        // Missing dates fall back to the time of decoding. The second of slack allows for a clock
        // value cut to whole seconds: 10:00:00.700 cut to 10:00:00 would come before an exact
        // start time, but not before 09:59:59.700.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const Conversation c = decode(minimal(""));
        QCOMPARE(c.title, QStringLiteral("T"));
        QVERIFY(!c.isPinned);
        QVERIFY(c.privacy == ConversationPrivacy::normal);
        QVERIFY(c.createdAt >= before && c.updatedAt >= before);
        QVERIFY(!c.profileID && !c.collaborationSession && !c.folderName && !c.sourcePlatform);
        QVERIFY(!c.compactedHistory && !c.parentID && !c.forkedFromMessageID);
    }

    void tolerantAndStrictReads_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        // For keys with a default or an optional value, null means the same as a missing key.
        QTest::newRow("nulls read as defaults")
            << minimal(R"(,"isPinned":null,"privacy":null,"profileID":null,"createdAt":null,"compactedHistory":null)") << true;
        QTest::newRow("lower-case UUIDs") << minimal(R"(,"parentID":"3f2504e0-4f89-11d3-9a0c-0305e82c3301")") << true;
        QTest::newRow("unknown keys ignored") << minimal(R"(,"colour":"red")") << true;
        QTest::newRow("private modes") << minimal(R"(,"privacy":"incognito")") << true;
        // An unknown privacy value is an error and does not fall back to normal, unlike null or a
        // missing key.
        QTest::newRow("unknown privacy") << minimal(R"(,"privacy":"secret")") << false;
        QTest::newRow("isPinned as a number") << minimal(R"(,"isPinned":1)") << false;
        QTest::newRow("malformed UUID") << minimal(R"(,"profileID":"not-a-uuid")") << false;
        // Valid ISO 8601, yet refused: the dates that decode in these tests are in UTC with a Z.
        QTest::newRow("date with an offset") << minimal(R"(,"createdAt":"2025-03-01T14:05:09+01:00")") << false;
        // A damaged collaboration session is dropped, not the conversation.
        QTest::newRow("session without history")
            << minimal(R"(,"collaborationSession":{"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","isActive":true})") << true;
        // title and messages have no default, so a missing key, null or a wrong type fails the
        // whole conversation.
        QTest::newRow("title missing") << QByteArray(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","messages":[]})") << false;
        QTest::newRow("messages null") << QByteArray(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","title":"T","messages":null})") << false;
        QTest::newRow("messages not an array") << QByteArray(R"({"id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","title":"T","messages":{}})") << false;
    }

    void tolerantAndStrictReads()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        // Only JsonDecodeError counts as a refusal; another exception type is not caught here and
        // does not pass for one.
        bool decoded = true;
        try {
            decode(json);
        } catch (const JsonDecodeError&) {
            decoded = false;
        }
        QCOMPARE(decoded, decodes);
    }

    void undecodableMessageIsLeftOutAndLogged()
    {
        // One broken message (no timestamp) between two good ones, and one in
        // a compacted segment: the chat keeps everything else.
        const Conversation original = fullConversation();
        QJsonObject json = original.toJson();
        QJsonArray messages = json.value("messages").toArray();
        QJsonObject broken = messages.at(0).toObject();
        broken.remove("timestamp");
        // The good messages now stand at 0 and 2. The warning has to name the place in the stored
        // array, messages[1], not a place in the shortened result.
        messages.insert(1, broken);
        json.insert("messages", messages);
        QJsonArray segments = json.value("compactedHistory").toArray();
        QJsonObject segment = segments.at(0).toObject();
        // This message lacks id, text and timestamp; the expected warning names id.
        segment.insert("originalMessages", QJsonArray{QJsonObject{{"role", "user"}}});
        segments.replace(0, segment);
        json.insert("compactedHistory", segments);

        // ignoreMessage also fails the test when the message never comes, so these two calls
        // assert the log output. They must come before fromJson, which writes it.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Conversation: left out an undecodable message of %1 — "
                                                               "messages\\[1\\]\\.timestamp: required key is missing$")
                                                    .arg(QLatin1String(conversationID))));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("originalMessages\\[0\\]\\.id")));
        const Conversation c = Conversation::fromJson(json);
        QCOMPARE(c.messages.size(), 2);
        QVERIFY(c.messages == original.messages);
        // The segment itself stays, with an empty list, because its single message was the broken
        // one.
        QVERIFY(c.compactedHistory->first().originalMessages.isEmpty());
    }

    // A collaboration session that does not decode costs only itself: the
    // log names the key and where it broke, the rest of the chat stays.
    void errorsNameWhereTheyAre()
    {
        const Conversation original = fullConversation();
        QJsonObject json = original.toJson();
        QJsonObject session = json.value("collaborationSession").toObject();
        QJsonArray history = session.value("handoffHistory").toArray();
        QJsonObject handoff = history.at(0).toObject();
        // 1.5 is a JSON number but not an integer. The error lies inside a history entry, and the
        // logged path must still start at the conversation's own key.
        handoff.insert("messageIndex", 1.5);
        history.replace(0, handoff);
        session.insert("handoffHistory", history);
        json.insert("collaborationSession", session);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Conversation: dropped the undecodable key "
                                                               "collaborationSession of %1 — "
                                                               "collaborationSession\\.handoffHistory\\[0\\]\\.messageIndex")
                                                    .arg(QLatin1String(conversationID))));
        const Conversation decoded = Conversation::fromJson(json);
        // The whole session goes, not just the bad handoff. Message lists behave differently:
        // there a single bad element is left out and the rest stays.
        QVERIFY(!decoded.collaborationSession);
        QVERIFY(decoded.messages == original.messages);
        QCOMPARE(decoded.title, original.title);
    }

    void encodingLeavesOutAbsentFields()
    {
        Conversation c = Conversation::make();
        // QJsonObject returns its keys sorted, so the expected list is alphabetical. isPinned and
        // privacy are written even for a fresh conversation, while unset optional fields give no
        // key at all, not a null.
        QStringList keys = c.toJson().keys();
        QCOMPARE(keys, (QStringList{"createdAt", "id", "isPinned", "messages", "privacy", "title", "updatedAt"}));
        QCOMPARE(c.title, QStringLiteral("New Conversation"));
        // Both times must be identical after make; two separate clock readings could differ by a
        // millisecond.
        QCOMPARE(c.createdAt, c.updatedAt);
    }

    void previewText_data()
    {
        QTest::addColumn<QList<int>>("roles");  // MessageRole values, text = "m<index>"
        QTest::addColumn<QString>("expected");
        const int user = int(MessageRole::user), assistant = int(MessageRole::assistant);
        const int system = int(MessageRole::system), tool = int(MessageRole::tool);
        // The last assistant message wins wherever it stands, then the last user message, then a
        // fixed text. For user, tool, user, system there is no assistant, so the user message at
        // index 2 gives m2.
        QTest::newRow("last assistant wins over a later tool") << QList<int>{user, assistant, tool} << "m1";
        QTest::newRow("last user when no assistant") << QList<int>{user, tool, user, system} << "m2";
        QTest::newRow("assistant before a later user") << QList<int>{assistant, user} << "m0";
        QTest::newRow("only system") << QList<int>{system} << "Empty conversation";
        QTest::newRow("no messages") << QList<int>{} << "Empty conversation";
    }

    void previewText()
    {
        QFETCH(QList<int>, roles);
        QFETCH(QString, expected);
        Conversation c = Conversation::make();
        for (int i = 0; i < roles.size(); ++i)
            c.messages.append(AssistantMessage::make(MessageRole(roles[i]), QStringLiteral("m%1").arg(i)));
        QCOMPARE(c.previewText(), expected);
    }

    // An empty reply is still the last assistant message, so the preview is empty and does not
    // fall back to the question. Skipping empty texts in the lookup would break this.
    void emptyAssistantTextStillWinsThePreview()
    {
        Conversation c = Conversation::make();
        c.messages = {AssistantMessage::make(MessageRole::user, QStringLiteral("question")),
                      AssistantMessage::make(MessageRole::assistant, QString())};
        QCOMPARE(c.previewText(), QString());
    }

    // A loop's self-review answered with its marker: the preview shows the
    // reply's words for a person, or the work before it; the person's own
    // chat is shown as it stands.
    void theReviewMarkerIsNoPreview_data()
    {
        QTest::addColumn<bool>("agentAsked");
        QTest::addColumn<QString>("review");
        QTest::addColumn<QString>("expected");
        // Without the marker nothing is left of the reply, so the preview goes back to the
        // assistant message before it.
        QTest::newRow("the marker alone") << true << QStringLiteral("REVIEW_PASSED") << QStringLiteral("Did the work.");
        QTest::newRow("with a full stop and blanks")
            << true << QStringLiteral("  REVIEW_PASSED.  \n") << QStringLiteral("Did the work.");
        // Only the marker is cut from the end; the line break before it stays in the expected
        // text.
        QTest::newRow("after the findings")
            << true << QStringLiteral("All checks pass.\nREVIEW_PASSED") << QStringLiteral("All checks pass.\n");
        // At the start of the reply the bold marks and the dash go together with the marker,
        // leaving just the words.
        QTest::newRow("in bold, before words")
            << true << QStringLiteral("**REVIEW_PASSED** — all good") << QStringLiteral("all good");
        // With words on both sides the marker is part of the sentence and nothing is cut.
        QTest::newRow("inside a sentence")
            << true << QStringLiteral("Says REVIEW_PASSED here") << QStringLiteral("Says REVIEW_PASSED here");
        QTest::newRow("the person's own chat")
            << false << QStringLiteral("REVIEW_PASSED") << QStringLiteral("REVIEW_PASSED");
    }
    void theReviewMarkerIsNoPreview()
    {
        QFETCH(bool, agentAsked);
        QFETCH(QString, review);
        QFETCH(QString, expected);
        // The two kinds of prompt differ in how the message is made, not in its text. The preview
        // has to tell them apart by the record, since the wording is the same in both cases.
        const auto prompt = [agentAsked](const QString& text) {
            return agentAsked ? AssistantMessage::agentPrompt(text) : AssistantMessage::make(MessageRole::user, text);
        };
        Conversation c = Conversation::make();
        // The review must be the last assistant message, with an earlier reply before it for the
        // fallback to find.
        c.messages = {prompt(QStringLiteral("Do the work")),
                      AssistantMessage::make(MessageRole::assistant, QStringLiteral("Did the work.")),
                      prompt(QStringLiteral("[Self-Review — Phase 1]")),
                      AssistantMessage::make(MessageRole::assistant, review)};
        QCOMPARE(c.previewText(), expected);
    }

    void autoTitle_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("userTexts");
        QTest::addColumn<QString>("expected");
        const QString sixty(60, QLatin1Char('a'));
        // The limit is 60 characters and the ellipsis comes on top: 61 letters become 60 letters
        // plus U+2026.
        QTest::newRow("61 letters are cut") << "New Conversation" << QStringList{sixty + "b"} << sixty + QChar(0x2026);
        QTest::newRow("60 letters stay") << "New Conversation" << QStringList{sixty} << sixty;
        QTest::newRow("blanks and newlines trimmed") << "New Conversation" << QStringList{"  \n Hello there \n"} << "Hello there";
        QTest::newRow("first user message, not the longest") << "New Conversation" << QStringList{"Hi", "A much longer question"} << "Hi";
        QTest::newRow("title set by the user") << "My title" << QStringList{"Hello"} << "My title";
        // A blank first message trims to nothing, and the default title is replaced by an empty
        // one.
        QTest::newRow("blank first message") << "New Conversation" << QStringList{"   "} << "";
        // 61 family emoji (each several code points) count as 61 characters.
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        // One family is three emoji and two joiners, 8 UTF-16 units, so 60 of them take 480 units.
        // A cut by QString length would fall after the seventh family and inside the eighth.
        QTest::newRow("emoji sequences count once") << "New Conversation" << QStringList{family.repeated(61)}
                                                    << family.repeated(60) + QChar(0x2026);
        const QString accented = QStringLiteral("e\u0301");
        // Each accented letter is two units, 120 in all, but counts as 60 characters, so nothing
        // is cut and no ellipsis follows.
        QTest::newRow("combining marks count once") << "New Conversation" << QStringList{accented.repeated(60)} << accented.repeated(60);
    }

    void autoTitle()
    {
        QFETCH(QString, title);
        QFETCH(QStringList, userTexts);
        QFETCH(QString, expected);
        Conversation c = Conversation::make();
        c.title = title;
        // Stands first in the list, so a title taken from the first message of whatever role would
        // be wrong.
        c.messages.append(AssistantMessage::make(MessageRole::system, QStringLiteral("You are helpful")));
        for (const QString& text : userTexts)
            c.messages.append(AssistantMessage::make(MessageRole::user, text));
        const QDateTime updated = c.updatedAt;
        c.autoTitle();
        QCOMPARE(c.title, expected);
        // Setting the title does not count as an update, so updatedAt must not move.
        QCOMPARE(c.updatedAt, updated);
        c.messages.first().text = QStringLiteral("changed");
        c.autoTitle();  // a title once set stays
        QCOMPARE(c.title, expected);
    }

    void appendMessageMovesOnlyUpdatedAt()
    {
        Conversation c = Conversation::make();
        // A date years back makes the jump of updatedAt to the present unmistakable and shows that
        // createdAt stays.
        c.createdAt = c.updatedAt = at("2020-01-01T00:00:00Z");
        c.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("hi")));
        QCOMPARE(c.messages.size(), 1);
        QVERIFY(c.updatedAt > at("2024-01-01T00:00:00Z"));
        QCOMPARE(c.createdAt, at("2020-01-01T00:00:00Z"));
        // Appending does not set a title, even for the first user message; autoTitle has to be
        // called separately.
        QCOMPARE(c.title, QStringLiteral("New Conversation"));
    }
};

// The class is defined in a .cpp file, so the moc output is included after it; without that
// include the members declared by Q_OBJECT have no definition.
TOVIMBLE_TEST(ConversationTest)
#include "ConversationTest.moc"
