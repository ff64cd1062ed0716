// The model-call wrapper of a turn: streamed or whole by the settings, with
// waits and further attempts for transient failures.
#include "assistant/AssistantService.h"

#include "core/Logging.h"
#include "core/Saturating.h"
#include "providers/RetryPolicy.h"

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// Whether a failed call ended because the turn was stopped: the token says
// so (an aborted request fails with a transport error), or the error is a
// cancellation itself.
bool isCancellation(const std::exception_ptr& failure, const CancelToken& cancel)
{
    if (cancel.isCancelled())
        return true;
    try {
        std::rethrow_exception(failure);
    } catch (const OperationCancelledError&) {
        return true;
    } catch (const AssistantServiceError& error) {
        return error.code() == AssistantServiceErrorCode::cancelled;
    } catch (...) {
        return false;
    }
}

std::optional<double> retryDelay(const RetryPolicy& policy, const std::exception_ptr& failure, int attempt)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return policy.retryDelay(error, attempt);
    } catch (...) {
        return std::nullopt;
    }
}

QString describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return u"unknown error"_s;
    }
}

} // namespace

QCoro::Task<AssistantMessage> AssistantService::withRetry(Conversation conversation, TovimbleSettings settings,
                                                          CancelToken cancel)
{
    const QPointer<AssistantService> self(this);
    const RetryPolicy& policy = RetryPolicy::standard();
    const bool stream = settings.shouldStream();
    std::exception_ptr lastError;
    for (int attempt = 1; attempt <= policy.maxAttempts; ++attempt) {
        std::exception_ptr failure;
        try {
            if (stream) {
                setStreamingText(QString());
                QCoro::Task<AssistantMessage> call = callModelStreaming(conversation, settings, cancel);
                co_return co_await call;
            }
            QCoro::Task<AssistantMessage> call = callModelNonStreaming(conversation, settings, cancel);
            co_return co_await call;
        } catch (...) {
            failure = std::current_exception();
        }
        lastError = failure;
        if (!self || isCancellation(failure, cancel))
            throw AssistantServiceError::cancelled();
        const std::optional<double> wait = retryDelay(policy, failure, attempt);
        if (!wait)
            std::rethrow_exception(failure);

        qCCritical(lcAssistant, "Transient error on attempt %d/%d; retrying in %.1fs — %s", attempt,
                   policy.maxAttempts, *wait, qUtf8Printable(describe(failure)));
        // Counts the repeats the server gets: the first failure leads to
        // retry 1 of the policy's maxAttempts − 1.
        const QString retrying = u"Retrying (%1 of %2)…"_s.arg(attempt).arg(policy.maxAttempts - 1);
        setCurrentActivity(retrying);
        setActivity(VMAgentStatus::thinking, retrying);
        publish(StreamingEvent::retryProgress(attempt, policy.maxAttempts, *wait));
        // Stopping the turn ends the wait at once.
        QCoro::Task<> sleeping = m_sleep(std::chrono::milliseconds(saturatingInt64(std::round(*wait * 1000))), cancel);
        bool interrupted = false;
        try {
            co_await sleeping;
        } catch (const OperationCancelledError&) {
            interrupted = true;
        }
        if (!self || interrupted || cancel.isCancelled())
            throw AssistantServiceError::cancelled();
    }
    if (lastError)
        std::rethrow_exception(lastError);
    throw AssistantServiceError::networkError(u"All "_s + QString::number(policy.maxAttempts)
                                              + u" retry attempts exhausted"_s);
}
