/*
 * Drives the composer and the view model through whole turns against a fake model server, then
 * compares three views of the result: the open conversation, the rows shown in the list, and the
 * copy on disk. A test queues responses or sets a handler before it types, since typing starts the
 * turn, and reads the outcome after waiting for idleness. To look at a turn midway, responses are
 * slowed down, held back at their last part or cut off. The cases cover input handling, streaming,
 * private conversations, provider failures, retries, and switching conversations during a turn.
 */
#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {

// The streamed parts of an answer up to the one that carries `lastText`,
// then the connection drops: a reply cut off half-way.
FakeHttpServer::Response cutOffAfter(FakeHttpServer::Response streamed, const QByteArray& lastText)
{
    // Parts are kept up to and including the first one that contains lastText, which must
    // therefore lie whole within one part. With the pieces "Partial ", "answer" and " and the
    // rest", and lastText "answer", the rest is never sent. If no part matches, all are kept and
    // the connection drops after the last.
    QList<QByteArray> kept;
    for (const QByteArray& part : streamed.parts) {
        kept.append(part);
        if (part.contains(lastText))
            break;
    }
    streamed.parts = kept;
    streamed.dropAfterParts = true;
    return streamed;
}

// Spreads the parts out in time, so that a test can act while the reply is still streaming. The
// response is taken by value, so the caller's own is left as it was.
FakeHttpServer::Response slow(FakeHttpServer::Response streamed, int partDelayMs)
{
    streamed.partDelayMs = partDelayMs;
    return streamed;
}

} // namespace

// Sending from the composer against a fake provider of each wire family:
// what the person types becomes a turn of the open conversation, which is
// shown while it streams and saved when it ends, and every failure is
// answered in the chat.
class ChatSendTest : public QObject {
    Q_OBJECT

private slots:
    void aTypedMessageBecomesATurnOfANewConversationAndIsSaved_data()
    {
        QTest::addColumn<ModelProvider>("provider");
        QTest::addColumn<bool>("stream");
        // Each wire family is run twice, streamed and whole, because the same turn must come out
        // of both ways of answering.
        for (const auto& [name, provider] : ProviderFixtures::oneProviderPerFamily()) {
            QTest::addRow("%s streamed", name) << provider << true;
            QTest::addRow("%s whole", name) << provider << false;
        }
    }

    void aTypedMessageBecomesATurnOfANewConversationAndIsSaved()
    {
        QFETCH(ModelProvider, provider);
        QFETCH(bool, stream);
        ChatFixture chat(provider, stream);
        chat.server.enqueue(chat.answer({u"Hi! "_s, u"How can "_s, u"I help?"_s}));

        chat.type(u"  \n Hello there \t "_s);
        // These checks run before any waiting: sending must clear the composer, open a titled
        // conversation and show the person's message before the reply arrives.
        QVERIFY(chat.vm->isProcessing());
        QCOMPARE(chat.vm->inputText(), QString());
        QVERIFY(chat.vm->activeConversation());
        QCOMPARE(chat.vm->activeConversation()->title, u"Hello there"_s);
        QCOMPARE(chat.shownMessages(), QStringList{u"user: Hello there"_s});
        chat.waitForIdle();

        QCOMPARE(chat.server.requestCount(), 1);
        // The closing quote directly after the text shows that the trailing blanks were trimmed
        // from the request too, not just from the title.
        QVERIFY(chat.server.requests().first().body.contains("Hello there\""));
        const Conversation& open = *chat.vm->activeConversation();
        QCOMPARE(chat.roles(open), (QStringList{u"user"_s, u"assistant"_s}));
        // The three pieces are joined as they came, with their own blanks, into one message.
        QCOMPARE(open.messages.last().text, u"Hi! How can I help?"_s);
        QCOMPARE(chat.shownMessages(), (QStringList{u"user: Hello there"_s, u"assistant: Hi! How can I help?"_s}));
        QVERIFY(!chat.vm->errorMessage());

        // Saved after the turn, and listed by the reload that ends it.
        const std::optional<Conversation> saved = chat.onDisk(open.id);
        // A failed QVERIFY leaves the test function, so the lines below read the optional only
        // when it holds a value.
        QVERIFY(saved);
        QCOMPARE(saved->title, u"Hello there"_s);
        QCOMPARE(saved->messages.size(), 2);
        QCOMPARE(saved->messages.last().text, u"Hi! How can I help?"_s);
        QCOMPARE(chat.vm->conversations().size(), 1);
        QCOMPARE(chat.vm->conversations().first().id, open.id);
        QCOMPARE(chat.vm->conversationList()->rowCount(), 1);
    }

    void emptyInputIsIgnored_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("empty") << QString();
        QTest::newRow("blanks and line breaks") << u"  \n\t \r\n"_s;
    }

    void emptyInputIsIgnored()
    {
        QFETCH(QString, input);
        ChatFixture chat;
        // Watches for a change of the processing state, which would also catch a turn that started
        // and ended at once; comparing the state afterwards would miss that.
        QSignalSpy processing(chat.vm.get(), &ChatViewModel::isProcessingChanged);
        chat.type(input);
        // Ignored input is left as it was typed, blanks included, and is not cleared as it is
        // after a send.
        QCOMPARE(chat.vm->inputText(), input);
        QVERIFY(!chat.vm->activeConversation());
        QVERIFY(!chat.vm->errorMessage());
        QVERIFY(processing.isEmpty());
        QVERIFY(!chat.vm->canSend());
        // A request comes from a turn, and a turn begins at the send.
        QVERIFY(!chat.vm->hasTurnInFlight());
        QCOMPARE(chat.server.requestCount(), 0);
    }

    void aMessageWhileATurnRunsIsRefusedAndKept()
    {
        ChatFixture chat(ModelProvider::anthropic);
        // The delay keeps the first turn running while the second message is typed and refused.
        chat.server.enqueue(slow(chat.answer({u"Working "_s, u"on it"_s}), 40));
        chat.type(u"First"_s);
        QVERIFY(chat.vm->isProcessing());

        chat.vm->setInputText(u"  Second  "_s);
        QVERIFY(!chat.vm->canSend());
        // Called although canSend() is false, as send() has to refuse by itself and not rely on a
        // disabled button.
        chat.vm->send();
        QCOMPARE(chat.vm->errorMessage(), QString::fromUtf8(ChatViewModel::kStillRunningText));
        // The refused text stays untrimmed, so the person loses nothing and can send it later.
        QCOMPARE(chat.vm->inputText(), u"  Second  "_s);
        chat.waitForIdle();

        QCOMPARE(chat.server.requestCount(), 1);
        QCOMPARE(chat.roles(*chat.vm->activeConversation()), (QStringList{u"user"_s, u"assistant"_s}));
        // The kept text is still in the composer, so it can be sent as soon as the turn has ended.
        QVERIFY(chat.vm->canSend());
    }

    // The person's message is on disk from the start of its turn; what the
    // app holds when it quits mid-reply is saved, the unfinished reply
    // marked as cut off; what the blocked composer says.
    void quittingMidReplyKeepsWhatStreamed()
    {
        ChatFixture chat(ModelProvider::anthropic);
        // The reply's last part waits until the quit: a client slower than
        // the parts' spacing would read them all and end the turn first.
        FakeHttpServer::Response held = slow(chat.answer({u"Working "_s, u"on it "_s, u"slowly "_s, u"and more"_s}), 300);
        // The index of the last part, so everything before it is sent and the reply cannot finish
        // until it is released.
        held.holdFromPart = int(held.parts.size()) - 1;
        chat.server.enqueue(held);
        // Releases the held part on each way out, including a failed check that returns early.
        // Declared after the chat, the guard runs while the server still exists.
        const auto release = qScopeGuard([&chat] { chat.server.releaseHeld(); });
        chat.type(u"First"_s);
        const QUuid id = chat.vm->activeConversation()->id;
        // Polled while the reply is held back, so the person's message must be saved on its own
        // and not with the finished turn. A file that is not there yet reads as an empty
        // conversation and is tried again.
        QTRY_COMPARE(ChatFixture::lines(chat.onDisk(id).value_or(Conversation())), QStringList{u"user: First"_s});
        chat.vm->setInputText(u"Second"_s);
        QVERIFY(chat.vm->sendBlockedReason().startsWith(u"The agent is still working"_s));

        // Three things must hold: the server has reached the held part, the reply has its row, and
        // that row has text. A line with nothing after its role, such as "assistant: ", ends with
        // a colon and a blank and does not count.
        QTRY_VERIFY(chat.server.heldCount() == 1 && chat.shownMessages().size() == 2
                    && !chat.shownMessages().last().endsWith(u": "_s));
        // The turn is still unfinished at this point, so the save has to take the reply as it
        // stands and add the cut-off note.
        chat.vm->saveBeforeQuit();
        chat.settle();
        const Conversation saved = chat.onDisk(id).value_or(Conversation());
        QCOMPARE(chat.roles(saved), (QStringList{u"user"_s, u"assistant"_s}));
        QVERIFY2(saved.messages.last().text.endsWith(QString::fromUtf8(ChatViewModel::kCutOffNote)),
                 qPrintable(saved.messages.last().text));
        // Saving does not end the turn, which still waits for its held part. It is stopped here so
        // that the chat can become idle.
        chat.vm->stopCurrentTurn();
        chat.waitForIdle();
    }

    void theComposerSaysWhyItCannotSend()
    {
        ChatFixture chat;
        // Signing in by API key with the key left empty is what blocks the send in this test.
        chat.settings.store.editSettings([](TovimbleSettings& s) {
            s.authMethod = AuthMethod::apiKey;
            s.apiKey.clear();
        });
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())}});
        // Makes the root item follow the window, so that the size set next applies to the pane
        // itself.
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(800, 700);
        pane.view.requestActivate();
        // Key events need an active window, so the typing below waits for it.
        QVERIFY(QTest::qWaitForWindowActive(&pane.view));
        QVERIFY(pane.item("messageField"));
        pane.typeKeys("messageField", u"hello"_s);
        // The reason is not shown while the person is typing, but when Return is pressed and the
        // send is refused.
        QVERIFY(!pane.visible("sendRefusedHint"));
        QTest::keyClick(&pane.view, Qt::Key_Return);
        QTRY_VERIFY(pane.visible("sendRefusedHint"));
        QVERIFY2(pane.text("sendRefusedHint").contains(u"has no API key"_s), qPrintable(pane.text("sendRefusedHint")));
        QCOMPARE(chat.server.requestCount(), 0);
        // Editing the text takes the hint away at once; the check follows without a wait.
        QTest::keyClick(&pane.view, Qt::Key_Backspace);
        QVERIFY(!pane.visible("sendRefusedHint"));
    }

    // A server that keeps failing: after the retries the banner words the
    // failure, with the server's own message and no raw JSON.
    void aServerErrorReadsAsWords()
    {
        ChatFixture chat(ModelProvider::openAI);
        // A handler answers each request in the same way, so the repeats fail like the first
        // attempt.
        chat.server.setHandler([](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::json(
                500, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"the GPU caught fire"_s}, {u"type"_s, u"server_error"_s}}}});
        });
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())}});
        // The pill counts the repeats the server got.
        QStringList pills;
        // Each pill is recorded together with the number of requests the server has had by then.
        // "Retrying (1 of 3)… after 1" means that the pill appears after the first failure and
        // before the repeat is sent.
        QObject::connect(chat.vm.get(), &ChatViewModel::currentActivityChanged, chat.vm.get(), [&] {
            const QString pill = pane.item("statusPill")->property("activity").toString();
            if (pill.startsWith(u"Retrying"_s))
                pills.append(pill + u" after "_s + QString::number(chat.server.requestCount()));
        });
        chat.type(u"Hello"_s);
        chat.waitForIdle();
        // The first attempt and three repeats.
        QCOMPARE(chat.server.requestCount(), 4);
        QCOMPARE(pills, QStringList({u"Retrying (1 of 3)… after 1"_s, u"Retrying (2 of 3)… after 2"_s,
                                     u"Retrying (3 of 3)… after 3"_s}));
        QTRY_VERIFY(pane.visible("errorBanner"));
        QCOMPARE(pane.text("errorTitle"), u"Model Server Error"_s);
        // The server's message is put into the sentence, while the error's type and the JSON
        // around it are left out.
        QCOMPARE(pane.text("errorText"), u"The model server had an internal error (HTTP 500): the GPU caught fire."_s);
    }

    void theTitleComesFromTheFirstMessageOnly_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("title");
        const QString sixty = QString(60, u'a');
        QTest::newRow("60 characters whole") << sixty << sixty;
        // The limit is 60 characters of text: with 61, the last one gives way to the ellipsis, so
        // the title itself is 61 long. Exactly 60 stays whole, with no ellipsis.
        QTest::newRow("61 characters cut") << sixty + u'b' << sixty + u'…';
        QTest::newRow("trimmed") << u"  Plan my trip \n"_s << u"Plan my trip"_s;
    }

    void theTitleComesFromTheFirstMessageOnly()
    {
        QFETCH(QString, first);
        QFETCH(QString, title);
        ChatFixture chat;
        chat.server.enqueue(chat.answer({u"One"_s}));
        chat.server.enqueue(chat.answer({u"Two"_s}));
        chat.type(first);
        chat.waitForIdle();
        QCOMPARE(chat.vm->activeConversation()->title, title);
        QCOMPARE(chat.vm->activeTitle(), title);

        // A second turn in the same conversation, which must change neither the title nor the
        // number of conversations. Two turns of two messages make the 4 below.
        chat.type(u"Something else entirely"_s);
        chat.waitForIdle();
        QCOMPARE(chat.vm->activeConversation()->title, title);
        QCOMPARE(chat.vm->activeConversation()->messages.size(), 4);
        QCOMPARE(chat.onDisk(chat.vm->activeConversation()->id)->messages.size(), 4);
        QCOMPARE(chat.vm->conversations().size(), 1);
    }

    // Supplies the provider column that the test fetches, with the rows shared by the tests that
    // run once for each family.
    void streamedTextReachesTheOpenConversationRowByRow_data() { addProviderFamilies(); }

    void streamedTextReachesTheOpenConversationRowByRow()
    {
        QFETCH(ModelProvider, provider);
        ChatFixture chat(provider);
        // The stream's last part waits until the partial reply was seen: a
        // client slower than the parts' spacing would read them all at once.
        FakeHttpServer::Response held = slow(chat.answer({u"Once "_s, u"upon "_s, u"a "_s, u"time"_s}), 40);
        held.holdFromPart = int(held.parts.size()) - 1;
        chat.server.enqueue(held);
        const auto release = qScopeGuard([&chat] { chat.server.releaseHeld(); });
        MessageListModel* rows = chat.vm->messageList();
        // The spies are set up before the message is typed, so the insertion of the person's own
        // row is counted as well.
        QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);

        chat.type(u"Tell me a story"_s);
        // Part of the reply is shown while the turn still runs.
        QTRY_VERIFY(chat.server.heldCount() == 1 && rows->rowCount() == 2
                    && !rows->data(rows->index(1), MessageListModel::TextRole).toString().isEmpty()
                    && chat.vm->isProcessing());
        // How much has arrived depends on timing, so the text is compared as a beginning of the
        // whole answer: "Once " and "Once upon " both pass, while a repeated or misplaced piece
        // does not.
        QVERIFY(u"Once upon a time"_s.startsWith(rows->data(rows->index(1), MessageListModel::TextRole).toString()));
        QCOMPARE(rows->data(rows->index(1), MessageListModel::RoleRole).toString(), u"assistant"_s);
        // Nothing further would arrive without this call, and the wait for idleness below would
        // not end well.
        chat.server.releaseHeld();
        chat.waitForIdle();

        QCOMPARE(chat.shownMessages(),
                 (QStringList{u"user: Tell me a story"_s, u"assistant: Once upon a time"_s}));
        // The reply's row was changed in place: one insert each, no reset.
        QCOMPARE(resets.size(), 0);
        // One row for the question and one for the reply. A row added for each streamed piece
        // would make this larger.
        QCOMPARE(inserted.size(), 2);
        QCOMPARE(removed.size(), 0);
    }

    void privateConversationsStayInMemory_data()
    {
        QTest::addColumn<QString>("privacy");
        QTest::newRow("ephemeral") << u"ephemeral"_s;
        QTest::newRow("incognito") << u"incognito"_s;
    }

    void privateConversationsStayInMemory()
    {
        QFETCH(QString, privacy);
        ChatFixture chat(ModelProvider::google);
        chat.server.enqueue(chat.answer({u"Noted."_s}));
        // The privacy is chosen when the conversation is made, before the first message, so there
        // is no moment at which it could be saved as a normal one.
        chat.vm->newConversation(privacy);
        QCOMPARE(chat.vm->activePrivacy(), privacy);
        const QUuid id = chat.vm->activeConversation()->id;
        QVERIFY(chat.privacy.isPrivate(id));

        chat.type(u"Keep this between us"_s);
        chat.waitForIdle();

        // The turn itself runs as usual and both messages stay in the open conversation; what is
        // missing is the file, the entry among the stored conversations and the one in the list.
        QCOMPARE(chat.roles(*chat.vm->activeConversation()), (QStringList{u"user"_s, u"assistant"_s}));
        QVERIFY(!QFile::exists(chat.store.filePath(id)));
        QVERIFY(chat.store.loadAll().isEmpty());
        QVERIFY(chat.vm->conversations().isEmpty());
        QVERIFY(!chat.vm->errorMessage());
    }

    // A model server that sends the request on to another server: the key
    // stays behind, and the banner says so instead of "Couldn't reach".
    void aRedirectElsewhereSaysTheKeyWasNotSent()
    {
        ChatFixture chat(ModelProvider::openAI);
        FakeHttpServer elsewhere;
        chat.server.setHandler([&elsewhere](const FakeHttpServer::Request&) {
            // A 307 asks the client to repeat the same request, body included, at the new address,
            // so following it would hand over the whole message.
            return FakeHttpServer::Response::text(307, "moved").withHeader("Location",
                                                                          elsewhere.url(u"/collect"_s).toEncoded());
        });
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())}});
        chat.type(u"Hello"_s);
        chat.waitForIdle();
        // The second server must not see any request at all, not merely one without the key.
        QCOMPARE(elsewhere.requestCount(), 0);
        QTRY_VERIFY(pane.visible("errorBanner"));
        QCOMPARE(pane.text("errorTitle"), u"Redirected Elsewhere"_s);
        QCOMPARE(pane.text("errorText"), u"The server redirected the request to another address. Tovimble did not "
                                         u"follow it, so your API key was not sent there. Check the base URL in Settings."_s);
    }

    // A model that calls a tool every time is stopped at the cap of tool
    // rounds, and the chat says so with the cap.
    void aTurnStoppedAtItsCapSaysSo()
    {
        ChatFixture chat(ModelProvider::openAI);
        const std::shared_ptr<FakeToolProvider> tools = chat.addTools();
        int round = 0;
        chat.server.setHandler([&chat, &round](const FakeHttpServer::Request&) {
            // The round number goes into the path, "/1", "/2" and so on, so no two calls have the
            // same arguments and the cap is what ends the turn.
            const QByteArray path = "{\"path\":\"/" + QByteArray::number(++round) + "\"}";
            return chat.answer({u"Reading."_s}, {ProviderFixtures::ToolCallFixture{u"r"_s, u"files_read"_s, path, 2}});
        });
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())}});
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(800, 700);
        chat.type(u"Read everything"_s);
        chat.waitForIdle();
        const qint64 cap = chat.vm->assistantService().maxLoopsPerSend();
        // Each round is one request and one tool run, so both counts equal the cap: the last
        // allowed round still runs its tool.
        QCOMPARE(chat.server.requestCount(), cap);
        QCOMPARE(tools->runs, cap);
        // The cap is spelled out here as 15, while the counts above use the service's value. If
        // that value is changed, this text has to change with it.
        const QString notice = u"⚠️ Stopped: the limit of 15 tool rounds was reached. The response may be incomplete "
                               "— try asking again or break the task into smaller steps."_s;
        QCOMPARE(chat.shownMessages().last(), u"system: "_s + notice);
        // The person reads it under the last round, where the list follows.
        QTRY_VERIFY(pane.visible("systemNotice"));
        QCOMPARE(pane.text("systemNotice"), notice);
    }

    void failuresAreAnsweredInTheChat_data()
    {
        QTest::addColumn<ModelProvider>("provider");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("expected");  // the start of the shown error
        // Each family is put through all four failures, because the person must read the same
        // words whichever provider is behind them.
        for (const auto& [name, provider] : ProviderFixtures::oneProviderPerFamily()) {
            QTest::addRow("%s: no provider configured", name)
                << provider << u"no provider"_s << u"No model configured. Open Settings → Model tab to add an API key."_s;
            QTest::addRow("%s: refused key", name) << provider << u"refused key"_s
                                                   << u"Authentication failed (401). Check your API key"_s;
            QTest::addRow("%s: server down", name) << provider << u"server down"_s
                                                   << u"Could not reach the API. Check your internet connection"_s;
            // The status begins the text; what follows it is the server's message, which the test
            // checks separately for the model's name.
            QTest::addRow("%s: unknown model", name) << provider << u"unknown model"_s << u"Status 404: "_s;
        }
    }

    void failuresAreAnsweredInTheChat()
    {
        QFETCH(ModelProvider, provider);
        QFETCH(QString, failure);
        QFETCH(QString, expected);
        ChatFixture chat(provider);
        if (failure == u"no provider"_s) {
            chat.settings.store.editSettings([](TovimbleSettings& s) { s.apiKey.clear(); });
        } else if (failure == u"refused key"_s) {
            chat.server.setHandler([](const FakeHttpServer::Request&) {
                return FakeHttpServer::Response::json(
                    401, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"invalid x-api-key"_s}}}});
            });
        } else if (failure == u"server down"_s) {
            // A closed server refuses the connection, so there is no status or body to build the
            // message from.
            chat.server.close();
        } else {
            chat.server.setHandler([](const FakeHttpServer::Request&) {
                return FakeHttpServer::Response::json(
                    404, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"model 'test-model' does not exist"_s}}}});
            });
        }

        chat.type(u"Are you there?"_s);
        chat.waitForIdle();

        const std::optional<QString> error = chat.vm->errorMessage();
        QVERIFY(error);
        QVERIFY2(error->startsWith(expected), qPrintable(*error));
        if (failure == u"unknown model"_s)
            QVERIFY2(error->contains(u"test-model"_s), qPrintable(*error));
        // Whatever the failure, the key must not appear in text that is shown and saved.
        QVERIFY(!error->contains(QString::fromLatin1(ChatFixture::kKey)));
        const Conversation& open = *chat.vm->activeConversation();
        // Nothing was streamed before the failure, so there is no assistant message between the
        // question and the error.
        QCOMPARE(chat.roles(open), (QStringList{u"user"_s, u"system"_s}));
        // The banner and the system message carry the same text, the latter with "Error: " in
        // front, so the failure can still be read in the saved conversation.
        QCOMPARE(open.messages.last().text, u"Error: "_s + *error);
        QCOMPARE(chat.shownMessages().last(), u"system: Error: "_s + *error);
        // The failed turn is kept like any other.
        const std::optional<Conversation> saved = chat.onDisk(open.id);
        QVERIFY(saved);
        QCOMPARE(ChatFixture::lines(*saved), ChatFixture::lines(open));
        QVERIFY(!chat.vm->isProcessing());
    }

    void aTurnThatFailsHalfWayKeepsWhatStreamedMarkedCutOff_data() { addProviderFamilies(); }

    void aTurnThatFailsHalfWayKeepsWhatStreamedMarkedCutOff()
    {
        QFETCH(ModelProvider, provider);
        ChatFixture chat(provider);
        // The queued response serves the first request and the handler set below serves the
        // repeat, which is why the test expects two requests.
        chat.server.enqueue(cutOffAfter(chat.answer({u"Partial "_s, u"answer"_s, u" and the rest"_s}), "answer"));
        // The repeated attempt is refused outright.
        chat.server.setHandler([](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::json(
                400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"request rejected"_s}}}});
        });

        chat.type(u"Write an essay"_s);
        chat.waitForIdle();

        QCOMPARE(chat.server.requestCount(), 2);
        const Conversation& open = *chat.vm->activeConversation();
        QCOMPARE(chat.roles(open), (QStringList{u"user"_s, u"assistant"_s, u"system"_s}));
        // The first attempt's text survives the failed repeat. " and the rest" was never sent, so
        // the note follows directly after "answer".
        QCOMPARE(open.messages[1].text, u"Partial answer"_s + QString::fromUtf8(ChatViewModel::kCutOffNote));
        QVERIFY(chat.vm->errorMessage());
        QCOMPARE(open.messages[2].text, u"Error: "_s + *chat.vm->errorMessage());
        QCOMPARE(chat.shownMessages().size(), 3);
        QCOMPARE(ChatFixture::lines(*chat.onDisk(open.id)), ChatFixture::lines(open));
    }

    void aRetryThatSucceedsKeepsNoCutOffReply()
    {
        ChatFixture chat(ModelProvider::anthropic);
        // The dropped connection is repeated without the person's doing, and the second response
        // in the queue answers that repeat.
        chat.server.enqueue(cutOffAfter(chat.answer({u"Half "_s, u"said"_s, u" and more"_s}), "said"));
        chat.server.enqueue(chat.answer({u"The whole answer"_s}));
        chat.type(u"Try again if you must"_s);
        chat.waitForIdle();

        QCOMPARE(chat.server.requestCount(), 2);
        // "Half said" must vanish once the repeat succeeds: neither the partial text nor a cut-off
        // note may be left beside the whole answer.
        QCOMPARE(chat.shownMessages(),
                 (QStringList{u"user: Try again if you must"_s, u"assistant: The whole answer"_s}));
        QVERIFY(!chat.vm->errorMessage());
    }

    void retryRunsTheFailedQuestionWithoutRepeatingIt_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("refused") << u"refused"_s;
        QTest::newRow("cut off half-way") << u"cut off"_s;
    }

    void retryRunsTheFailedQuestionWithoutRepeatingIt()
    {
        QFETCH(QString, failure);
        ChatFixture chat(ModelProvider::anthropic);
        // The refusal ends the turn after one request. The cut-off reply is repeated first, so it
        // needs a second response that fails, or the turn would not end in an error.
        if (failure == u"refused"_s) {
            chat.server.enqueue(FakeHttpServer::Response::json(
                400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"overloaded"_s}}}}));
        } else {
            chat.server.enqueue(cutOffAfter(chat.answer({u"Half "_s, u"way"_s, u" there"_s}), "way"));
            chat.server.enqueue(FakeHttpServer::Response::json(
                400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"overloaded"_s}}}}));
        }
        chat.type(u"What is the capital of Peru?"_s);
        chat.waitForIdle();
        QVERIFY(chat.vm->errorMessage());
        // The failed turn ends with its error message, and that is what the retry has to clear
        // away, along with a partial reply if there is one.
        QVERIFY(chat.vm->activeConversation()->messages.last().role == MessageRole::system);

        chat.server.enqueue(chat.answer({u"Lima."_s}));
        chat.vm->retryLastMessage();
        // The old error disappears when the retry starts, not when it succeeds.
        QVERIFY(!chat.vm->errorMessage());
        chat.waitForIdle();

        const Conversation& open = *chat.vm->activeConversation();
        // The question is still there once. The error and, in the second case, the cut-off "Half
        // way" are gone from the conversation and from disk.
        QCOMPARE(ChatFixture::lines(open),
                 (QStringList{u"user: What is the capital of Peru?"_s, u"assistant: Lima."_s}));
        QCOMPARE(ChatFixture::lines(*chat.onDisk(open.id)), ChatFixture::lines(open));
        // The request is counted too, since a doubled question could be sent to the model without
        // being seen in the chat.
        QCOMPARE(chat.server.requests().last().body.count("What is the capital of Peru?"), 1);
    }

    void retryAfterAFinishedAnswerAsksAgain()
    {
        ChatFixture chat;
        chat.vm->retryLastMessage();  // nothing open: nothing happens
        QCOMPARE(chat.server.requestCount(), 0);
        chat.server.enqueue(chat.answer({u"Heads."_s}));
        chat.server.enqueue(chat.answer({u"Tails."_s}));
        chat.type(u"Flip a coin"_s);
        chat.waitForIdle();
        // The last turn ended well, so there is nothing to replace: the question is added a second
        // time and the first answer stays. After a failure, the question is reused instead.
        chat.vm->retryLastMessage();
        chat.waitForIdle();
        QCOMPARE(ChatFixture::lines(*chat.vm->activeConversation()),
                 (QStringList{u"user: Flip a coin"_s, u"assistant: Heads."_s, u"user: Flip a coin"_s,
                              u"assistant: Tails."_s}));
    }

    // A turn's events and its final copy belong to its own conversation,
    // even when the person opens another one while it runs.
    void aTurnStaysInItsOwnConversationWhenAnotherIsOpened_data() { addProviderFamilies(); }

    void aTurnStaysInItsOwnConversationWhenAnotherIsOpened()
    {
        QFETCH(ModelProvider, provider);
        ChatFixture chat(provider);
        Conversation other = Conversation::make();
        other.title = u"Shopping list"_s;
        other.appendMessage(AssistantMessage::make(MessageRole::user, u"Milk"_s));
        // Saved before the view model is made again, so that the new one lists this conversation
        // from the start.
        chat.store.save(other);
        chat.makeViewModel();
        QCOMPARE(chat.vm->conversations().size(), 1);

        // The delay leaves time to open the other conversation before the reply is complete.
        chat.server.enqueue(slow(chat.answer({u"Lisbon "_s, u"is "_s, u"lovely "_s, u"in spring"_s}), 40));
        chat.type(u"Where should I travel?"_s);
        // The id is kept now, because after the switch the active conversation is the other one.
        const QUuid turnConversation = chat.vm->activeConversation()->id;
        // Once the reply has begun, the person opens the other conversation.
        QTRY_VERIFY(chat.shownMessages().size() == 2);
        chat.open(other.id, other.messages.first().id);
        chat.waitForIdle();

        QCOMPARE(chat.vm->activeConversation()->id, other.id);
        // The other conversation must not pick up streamed text or the final copy, in memory or on
        // disk.
        QCOMPARE(ChatFixture::lines(*chat.vm->activeConversation()), ChatFixture::lines(other));
        QCOMPARE(chat.shownMessages(), QStringList{u"user: Milk"_s});
        QCOMPARE(ChatFixture::lines(*chat.onDisk(other.id)), ChatFixture::lines(other));
        const std::optional<Conversation> saved = chat.onDisk(turnConversation);
        QVERIFY(saved);
        QCOMPARE(chat.roles(*saved), (QStringList{u"user"_s, u"assistant"_s}));
        // The pieces that arrived after the switch are there too, so the turn went on in the
        // background to its end.
        QCOMPARE(saved->messages.last().text, u"Lisbon is lovely in spring"_s);
        QCOMPARE(chat.vm->conversations().size(), 2);

        // Opening it again shows the whole turn.
        chat.open(turnConversation, saved->messages.last().id);
        QTRY_COMPARE(chat.shownMessages().last(), u"assistant: Lisbon is lovely in spring"_s);
    }
};

TOVIMBLE_TEST(ChatSendTest)
#include "ChatSendTest.moc"
