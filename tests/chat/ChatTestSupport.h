#pragma once

#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/PermissionMatrix.h"
#include "chat/ChatViewModel.h"
#include "conversation/ConversationFile.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "storage/AgentEventStore.h"
#include "storage/PrivacyRegistry.h"

#include "../tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

// A chat view model over a throwaway conversations folder, its own privacy
// registry and a fake provider on 127.0.0.1. Both list models run under
// QAbstractItemModelTester for the fixture's life. Back-off waits return at
// once, so retries run without delay.
class ChatFixture {
public:
    using Response = FakeHttpServer::Response;

    static constexpr const char* kKey = ProviderFixtures::kTestKey;

    explicit ChatFixture(ModelProvider provider = ModelProvider::openAI, bool stream = true)
    {
        configure(provider, stream);
        makeViewModel();
    }

    ~ChatFixture()
    {
        const TeardownScope teardown;
        // Turns still running end before the stores go: one the view model
        // left to wind down would resume in a later function and use them.
        // One a failed test left (waiting on a card, or that did not end in
        // time) stops, as the person's Stop stops it.
        if (!vm || !vm->hasTurnInFlight())
            return;
        if (QTest::currentTestFailed() || !waitForIdle())
            vm->stopCurrentTurn();
        if (vm->hasTurnInFlight())
            waitForIdle();
    }

    // A view model built anew (as at app start) over the same stores.
    void makeViewModel()
    {
        messagesTester.reset();
        conversationsTester.reset();
        vm.reset();
        vm = std::make_unique<ChatViewModel>(settings.store, store, eventStore, std::make_shared<PermissionMatrix>(),
                                             session, settings.keyring, privacy);
        vm->assistantService().setRetrySleep([](std::chrono::milliseconds, CancelToken cancel) -> QCoro::Task<> {
            cancel.throwIfCancelled();
            co_return;
        });
        messagesTester = std::make_unique<QAbstractItemModelTester>(
            vm->messageList(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        conversationsTester = std::make_unique<QAbstractItemModelTester>(
            vm->conversationList(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Let the start-up load finish (it may have come back already).
        waitUntil([&] { return vm->hasLoadedConversations(); }, "the conversations' start-up load");
    }

    void configure(ModelProvider provider, bool stream)
    {
        settings.store.editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, provider, server.baseURL(), stream);
            s.hasCompletedSetup = true;
        });
    }

    ModelProvider provider() const { return settings.store.settings().modelProvider; }

    Response answer(const QStringList& deltas, const QList<ProviderFixtures::ToolCallFixture>& calls = {}) const
    {
        return ProviderFixtures::answer(provider(), settings.store.settings().streamingEnabled, deltas, calls);
    }

    // Gives the chat's router a provider of "files_read" (runs at once) and
    // "files_write" (needs approval).
    std::shared_ptr<FakeToolProvider> addTools()
    {
        auto tools = std::make_shared<FakeToolProvider>(
            QStringLiteral("test_tools"), QStringList{QStringLiteral("files_read"), QStringLiteral("files_write")});
        settings.setEnabledApps({QStringLiteral("test_tools")});
        vm->toolRouter().register_(tools);
        return tools;
    }

    // Opens a listed or stored conversation, as its row in the list does,
    // and waits until it is read and open.
    void open(const QUuid& conversationID, const QUuid& messageID = {})
    {
        vm->selectConversation(conversationID, messageID);
        waitUntil([&] { return vm->activeConversation() && vm->activeConversation()->id == conversationID; },
                  "the conversation to open");
    }

    // Types the text and sends it.
    void type(const QString& text)
    {
        vm->setInputText(text);
        vm->send();
    }

    // Runs the event loop until no turn is in progress or winding down and
    // the list reload that ends it has come back; says whether it did. A
    // wait that fails ends the test function (the destructor then stops
    // the turn).
    bool waitForIdle(int limitMs = 20000)
    {
        return waitUntil([&] { return !vm->isProcessing() && !vm->hasTurnInFlight(); }, "the turn's end", limitMs)
            && settle(limitMs);
    }

    // Lets queued saves and reloads finish, with the saves and reloads their
    // ends start in turn, and the display catch up.
    bool settle(int limitMs = 20000)
    {
        awaitTask(store.loadAllAsync());
        return waitUntil([&] { return store.asyncOperationsUnderWay() == 0 && !(vm && vm->isDisplayPending()); },
                         "the saves and reloads to finish", limitMs);
    }

    std::optional<Conversation> onDisk(const QUuid& id) const
    {
        return readConversationFile(store.filePath(id));
    }

    QStringList roles(const Conversation& conversation) const
    {
        QStringList list;
        for (const AssistantMessage& message : conversation.messages)
            list.append(toString(message.role));
        return list;
    }

    // Each message as role and text (files keep times in whole seconds).
    static QStringList lines(const Conversation& conversation)
    {
        QStringList list;
        for (const AssistantMessage& message : conversation.messages)
            list.append(toString(message.role) + QStringLiteral(": ") + message.text);
        return list;
    }

    // The messages the views see, as role and text.
    QStringList shownMessages() const
    {
        QStringList rows;
        const MessageListModel* model = vm->messageList();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row);
            rows.append(model->data(index, MessageListModel::RoleRole).toString() + QStringLiteral(": ")
                        + model->data(index, MessageListModel::TextRole).toString());
        }
        return rows;
    }

    TestSettings settings;
    QNetworkAccessManager session;
    FakeHttpServer server;
    QTemporaryDir folder;
    ConversationSearchIndex searchIndex{folder.path()};
    PrivacyRegistry privacy;
    ConversationStore store{folder.path(), searchIndex, privacy};
    // The tool-call log the chat's router writes; none unless a test sets
    // one before makeViewModel().
    std::shared_ptr<AgentEventStore> eventStore;
    std::unique_ptr<ChatViewModel> vm;
    std::unique_ptr<QAbstractItemModelTester> messagesTester;
    std::unique_ptr<QAbstractItemModelTester> conversationsTester;
};
