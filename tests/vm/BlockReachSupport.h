#pragma once

#include "AwaitTask.h"
#include "BlockRequestFiles.h"

#include "assistant/AssistantToolRouter.h"
#include "chat/ToolApprovalListModel.h"
#include "core/UuidText.h"
#include "vm/codeact/CodeActRPCWatcher.h"
#include "vm/codeact/CodeActRuntime.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// What the tests of a Python block's reach share: the real router with the
// chat's approval list answering for one conversation, and a running block
// whose signed requests go through the router as the guest's would.
namespace BlockReachSupport {

using namespace Qt::StringLiterals;

// The block whose calls these are; its reply is not known here.
inline const CodeActBlockID& block()
{
    static const CodeActBlockID id{QUuid(), u"p1"_s};
    return id;
}

struct BlockRouter {
    BlockRouter() { router.setApprover(approvals); }

    void add(const std::shared_ptr<VMAppToolProvider>& provider)
    {
        router.register_(provider);
        enabled.insert(provider->appID());
        router.setAlwaysEnabledApps(enabled);
    }
    // The one card waiting for the block "p1".
    QVariantMap card() const { return approvals->requestsOfBlock(uuidText(conversation), QString(), u"p1"_s).value(0).toMap(); }
    // The block's call, as the watcher hands it to the router.
    QCoro::Task<ToolResultPayload> dispatch(ToolCall call) { return router.dispatch(std::move(call), {}, conversation, block()); }

    AssistantToolRouter router{nullptr};
    QSet<QString> enabled;
    QUuid conversation = QUuid::createUuid();
    std::shared_ptr<ToolApprovalListModel> approvals =
        std::make_shared<ToolApprovalListModel>([id = conversation] { return std::optional(id); });
};

// A block of `code` running against the router: its requests are dropped
// signed into its inbox and answered into its outbox.
class SignedBlock {
public:
    SignedBlock(BlockRouter& router, const QString& code, int callLimit = CodeActRPCWatcher::kBlockCallLimit)
    {
        runDirectory = folder.filePath(u"run"_s);
        QDir().mkpath(runDirectory + u"/inbox"_s);
        QDir().mkpath(runDirectory + u"/outbox"_s);
        CodeActRPCWatcher::Run run{router.conversation, u"p1"_s, std::nullopt, runDirectory, key};
        run.callSites =
            CodeActRuntime::toolCallSites(code, router.router.toolDefinitions(ToolDefinitionFormat::anthropic));
        run.callLimit = callLimit;
        watcher = std::make_unique<CodeActRPCWatcher>(run, &router.router, nullptr);
        watcher->start();
    }
    ~SignedBlock() { awaitTask(watcher->stop()); }

    void send(const QString& id, const QString& tool, const QJsonObject& args) const
    {
        dropBlockRequest(runDirectory, key, id, tool, args);
    }
    // The answer to request `id`; empty until there is one.
    QJsonObject answer(const QString& id) const { return blockAnswer(runDirectory, id); }
    QJsonObject awaitAnswer(const QString& id) const
    {
        waitUntil([&] { return !answer(id).isEmpty(); }, "the block's answer");
        return answer(id);
    }

    QTemporaryDir folder;
    QString runDirectory;
    QByteArray key = "key";
    std::unique_ptr<CodeActRPCWatcher> watcher;
};

}  // namespace BlockReachSupport
