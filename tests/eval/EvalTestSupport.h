/*
 * Wires an evaluation engine to a fake HTTP provider, test settings and fake tools, so that a test
 * chooses only the model family and how a tool run behaves. Tests put replies built by answer or
 * judgeAnswer on the server, then run cases through runner.
 */
#pragma once

#include "assistant/AssistantService.h"
#include "evals/EvalEngine.h"
#include "evals/EvalRunner.h"

#include "../tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"

#include <QNetworkAccessManager>

// An evaluation engine against a fake provider on 127.0.0.1, with one tool
// provider ("files_read", "files_write") whose runs `behaviour` answers.
class EvalFixture {
public:
    using Response = FakeHttpServer::Response;
    static constexpr const char* kAppID = "eval_tools";

    explicit EvalFixture(ModelProvider provider = ModelProvider::openAI, FakeToolProvider::Behaviour behaviour = {})
        : tools(std::make_shared<FakeToolProvider>(
              QString::fromLatin1(kAppID), QStringList{QStringLiteral("files_read"), QStringLiteral("files_write")},
              std::move(behaviour)))
    {
        settings.setEnabledApps({QString::fromLatin1(kAppID)});
        settings.store.editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, provider, server.baseURL(), true);
        });
        // The engine gets plain pointers to this fixture's members, so the fixture has to outlive
        // everything the engine runs.
        EvalEngine::Services services;
        services.settingsStore = &settings.store;
        services.session = &session;
        services.keychain = &settings.keyring;
        services.tools = {tools};
        engine = std::make_unique<EvalEngine>(std::move(services));
    }

    // Read from the settings on each call, so replies follow a test that switches the provider
    // later.
    ModelProvider provider() const { return settings.store.settings().modelProvider; }

    // A streamed turn answer of the provider's family.
    Response answer(const QStringList& text, const QList<ProviderFixtures::ToolCallFixture>& calls = {}) const
    {
        return ProviderFixtures::answer(provider(), true, text, calls);
    }
    // A whole answer, as the judge's one-shot call gets it.
    Response judgeAnswer(const QString& text) const { return ProviderFixtures::answer(provider(), false, {text}); }

    static ProviderFixtures::ToolCallFixture call(const QString& id, const QString& name)
    {
        return ProviderFixtures::ToolCallFixture{id, name, R"({"path":"/root/a.txt"})", 2};
    }

    AssistantService& service() const { return engine->assistantService(); }

    EvalRunner runner(EvalRunner::CaseComplete onCaseComplete = {}) const
    {
        // This method is const, which makes the store const too, while the runner takes a
        // changeable one.
        return EvalRunner(service(), const_cast<TovimbleSettingsStore&>(settings.store), EvalGrader(&service()),
                          std::move(onCaseComplete));
    }

    TestSettings settings;
    QNetworkAccessManager session;
    FakeHttpServer server;
    std::shared_ptr<FakeToolProvider> tools;
    // Declared last and so destroyed first, while the settings, session and server it uses still
    // exist.
    std::unique_ptr<EvalEngine> engine;
};

// A tool run that waits until its turn is stopped, and notes that it was.
inline FakeToolProvider::Behaviour waitUntilCancelled(bool* sawCancel)
{
    // The captured pointer stays in the lambda object, not in the coroutine's frame, so that
    // object must live until the run ends.
    return [sawCancel](ToolCall, CancelToken cancel) -> QCoro::Task<ToolResultPayload> {
        try {
            co_await cancellableSleep(std::chrono::hours(1), cancel);
        } catch (const OperationCancelledError&) {
            *sawCancel = true;
            // Passing the exception on lets the turn end as cancelled, not as a tool that returned
            // an empty result.
            throw;
        }
        co_return ToolResultPayload{};
    };
}

inline EvalCase makeCase(const QString& name, const QString& prompt)
{
    EvalCase evalCase;
    evalCase.name = name;
    evalCase.prompt = prompt;
    return evalCase;
}
