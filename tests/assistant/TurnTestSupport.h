#pragma once

#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "conversation/Conversation.h"
#include "providers/ProviderFamily.h"

#include "../tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"

#include <QNetworkAccessManager>
#include <QTest>

#include <chrono>

// One assistant service against a fake provider on 127.0.0.1, with a tool
// provider of three tools ("files_read", "files_write", "linux_exec") and
// a recorder of its streaming events and back-off waits. Waits return at
// once, so retries run without delay.
class TurnFixture {
public:
    using Response = FakeHttpServer::Response;
    using ToolCallFixture = ProviderFixtures::ToolCallFixture;
    using UsageFixture = ProviderFixtures::UsageFixture;

    static constexpr const char* kAppID = "test_tools";
    static constexpr const char* kKey = ProviderFixtures::kTestKey;

    explicit TurnFixture(ModelProvider provider = ModelProvider::openAI, bool stream = true,
                         FakeToolProvider::Behaviour behaviour = {})
        : tools(std::make_shared<FakeToolProvider>(
              QString::fromLatin1(kAppID),
              QStringList{QStringLiteral("files_read"), QStringLiteral("files_write"), QStringLiteral("linux_exec")},
              std::move(behaviour))),
          service(settings.store, router, session, nullptr, settings.keyring)
    {
        settings.setEnabledApps({QString::fromLatin1(kAppID)});
        router.register_(tools);
        // The person allows what the built-in rules ask about.
        router.setApprover(approver);
        configure(provider, stream);
        QObject::connect(&service, &AssistantService::streamingEvent, &service,
                         [this](const StreamingEvent& event) { events.append(event); });
        service.setRetrySleep([this](std::chrono::milliseconds wait, CancelToken cancel) -> QCoro::Task<> {
            sleeps.append(wait);
            cancel.throwIfCancelled();
            co_return;
        });
    }

    void configure(ModelProvider provider, bool stream)
    {
        settings.store.editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, provider, server.baseURL(), stream);
        });
    }

    ModelProvider provider() const { return settings.store.settings().modelProvider; }
    bool streaming() const { return settings.store.settings().streamingEnabled; }

    // An answer of the configured provider in its wire format: streamed
    // when the settings stream, whole otherwise.
    Response answer(const QStringList& textDeltas, const QList<ToolCallFixture>& calls = {},
                    UsageFixture usage = {}) const
    {
        return ProviderFixtures::answer(provider(), streaming(), textDeltas, calls, usage);
    }

    // A streamed answer whose first text, "Part", arrives at once and the
    // rest a minute later.
    Response stalledAfterFirstText() const
    {
        Response slow = answer({QStringLiteral("Part"), QStringLiteral("ial"), QStringLiteral(" reply")});
        qsizetype firstText = 0;
        while (!slow.parts.at(firstText).contains("Part"))
            ++firstText;
        slow.parts = QList<QByteArray>{slow.parts.mid(0, firstText + 1).join()} + slow.parts.mid(firstText + 1);
        slow.partDelayMs = 60'000;
        return slow;
    }

    static ToolCallFixture call(const QString& id, const QString& name, const QByteArray& arguments = "{}")
    {
        return ToolCallFixture{id, name, arguments, 2};
    }

    // Runs a turn on `conversation`; the description of what it threw, or
    // nothing when it ended normally.
    std::optional<QString> send(const QString& text, int limitMs = 30000)
    {
        try {
            awaitTask(service.send(text, &conversation, false), limitMs);
        } catch (const AssistantServiceError& error) {
            return error.errorDescription();
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
        return std::nullopt;
    }

    // Stops a turn started with service.send and waits for its end: what it
    // threw, described as send() does. The wait gives up after half a
    // minute: a test's turn waits for longer than that (a stalled answer, a
    // back-off or a repair that would take minutes) to show the stop ended it.
    std::optional<QString> stop(QCoro::Task<void> turn)
    {
        service.cancelTurn();
        std::optional<QString> outcome;
        try {
            awaitTask(std::move(turn), 30000);
        } catch (const AssistantServiceError& error) {
            outcome = error.errorDescription();
        } catch (const std::exception& error) {
            outcome = QString::fromUtf8(error.what());
        }
        return outcome;
    }

    // The kinds of the recorded events, content deltas of one message run
    // together and metrics left out: what a listener sees of the steps.
    QStringList eventSteps() const
    {
        QStringList steps;
        for (const StreamingEvent& event : events) {
            QString step;
            switch (event.kind()) {
            case StreamingEvent::Kind::started: step = QStringLiteral("started"); break;
            case StreamingEvent::Kind::contentDelta: step = QStringLiteral("text"); break;
            case StreamingEvent::Kind::toolCallReady:
                step = QStringLiteral("tool:") + event.as<StreamingEvent::ToolCallReady>()->call.name;
                break;
            case StreamingEvent::Kind::metricsUpdate: continue;
            case StreamingEvent::Kind::done: step = QStringLiteral("done"); break;
            case StreamingEvent::Kind::retryProgress: step = QStringLiteral("retry"); break;
            case StreamingEvent::Kind::retracted: step = QStringLiteral("retracted"); break;
            }
            if (step == QStringLiteral("text") && !steps.isEmpty() && steps.last() == step)
                continue;
            steps.append(step);
        }
        return steps;
    }

    // The text the deltas of all recorded events carry.
    QString streamedText() const
    {
        QString text;
        for (const StreamingEvent& event : events) {
            if (const auto* delta = event.as<StreamingEvent::ContentDelta>())
                text += delta->delta;
        }
        return text;
    }

    QStringList roles() const
    {
        QStringList list;
        for (const AssistantMessage& message : conversation.messages)
            list.append(toString(message.role));
        return list;
    }

    TestSettings settings;
    QNetworkAccessManager session;
    FakeHttpServer server;
    AssistantToolRouter router{&settings.store};
    std::shared_ptr<FakeToolProvider> tools;
    std::shared_ptr<FakeApprover> approver = std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce);
    AssistantService service;
    Conversation conversation = Conversation::make();
    QList<StreamingEvent> events;
    QList<std::chrono::milliseconds> sleeps;
};
