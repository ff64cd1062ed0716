#pragma once

#include <QLoggingCategory>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <utility>

// Starts a coroutine nobody awaits. Its exception, if any, is logged under
// `category` with `what` and swallowed, so none escapes a detached task.
//   detachTask(firewall->applyDefaultRules(), lcVm, "VMFirewall: start-up rules");
namespace detail {
template <class T>
QCoro::Task<> runDetached(QCoro::Task<T> task, const QLoggingCategory& (*category)(), QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        qCWarning(category) << what << "failed:" << error.what();
    } catch (...) {
        qCWarning(category) << what << "failed with an unknown error";
    }
}
} // namespace detail

template <class T>
void detachTask(QCoro::Task<T>&& task, const QLoggingCategory& (*category)(), const QString& what)
{
    // The wrapper's frame lives on after this Task handle is dropped.
    [[maybe_unused]] auto wrapper = detail::runDetached(std::move(task), category, what);
}
