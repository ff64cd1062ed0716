/*
 * Forwards an agent tool provider's interface to a wrapped provider. The execute() overload for an
 * AgentToolInput builds a ToolCall and passes it to the ToolCall overload, which goes on to
 * executeFor(); there the work moves to the main thread, so each way of running a call makes that
 * switch.
 */
#include "tools/VMAppToolProviderAdapter.h"

#include <QCoreApplication>
#include <QCoroThread>
#include <QElapsedTimer>
#include <QThread>
#include <QUuid>

// The pointer must not be null: the forwarding methods use it unchecked.
VMAppToolProviderAdapter::VMAppToolProviderAdapter(std::shared_ptr<VMAppToolProvider> wrapped)
    : m_wrapped(std::move(wrapped))
{
}

QString VMAppToolProviderAdapter::appID() const
{
    return m_wrapped->appID();
}

QStringList VMAppToolProviderAdapter::providedToolNames() const
{
    return m_wrapped->providedToolNames();
}

QList<QJsonObject> VMAppToolProviderAdapter::toolDefinitions(ToolDefinitionFormat format) const
{
    return m_wrapped->toolDefinitions(format);
}

QString VMAppToolProviderAdapter::displayLabel(const ToolCall& call) const
{
    return m_wrapped->displayLabel(call);
}

QCoro::Task<ToolResultPayload> VMAppToolProviderAdapter::execute(ToolCall call, CancelToken cancel)
{
    // A null id stands for no conversation.
    return executeFor(std::move(call), std::move(cancel), QUuid());
}

QCoro::Task<ToolResultPayload> VMAppToolProviderAdapter::executeFor(ToolCall call, CancelToken cancel,
                                                                    QUuid conversationID)
{
    // The wrapped provider may touch state of the main thread.
    QThread* mainThread = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr;
    // After the switch the rest of this coroutine runs on the main thread. Without an application
    // object there is no thread to move to, and the call runs where it is.
    if (mainThread && QThread::currentThread() != mainThread)
        co_await QCoro::moveToThread(mainThread);
    // This copy lives in the coroutine's frame and keeps the provider alive while its call is
    // suspended, even if the adapter goes away meanwhile.
    std::shared_ptr<VMAppToolProvider> wrapped = m_wrapped;
    co_return co_await wrapped->executeFor(std::move(call), std::move(cancel), conversationID);
}

QCoro::Task<AgentToolOutput> VMAppToolProviderAdapter::execute(AgentToolInput input, CancelToken cancel)
{
    QElapsedTimer started;
    // Started before the call, so waiting for the main thread counts too.
    started.start();
    ToolCall call{QUuid::createUuid().toString(QUuid::WithoutBraces), input.toolName, input.parameters};
    const ToolResultPayload payload = co_await execute(std::move(call), std::move(cancel));
    // Only the content carries over: an error becomes a permanent failure, anything else plain
    // text.
    if (payload.isError)
        co_return AgentToolOutput::failed(AgentToolError::permanent(payload.content), started, toolVersion());
    co_return AgentToolOutput::succeeded(ToolOutputData::text(payload.content), started, toolVersion());
}

ToolCachePolicy VMAppToolProviderAdapter::cachePolicy(const QString& /*toolName*/) const
{
    // ToolResultCache::store() ignores results with this policy, so wrapped tools run afresh on
    // each call.
    return ToolCachePolicy::none();
}
