#pragma once

#include <QLoggingCategory>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <utility>

// Starts a task that nobody awaits. It runs to its end on its own; what it
// throws is logged under `category` with `what` in front, never lost in
// silence and never let out of the event loop. `category` is one of the
// log categories (lcAssistant, …).
using LogCategory = const QLoggingCategory& (*)();

template <class T>
void runDetached(QCoro::Task<T> task, LogCategory category, QString what)
{
    auto guard = [](QCoro::Task<T> inner, LogCategory logTo, QString label) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (const std::exception& error) {
            qCWarning(logTo).noquote() << label << "failed —" << QString::fromUtf8(error.what());
        } catch (...) {
            qCWarning(logTo).noquote() << label << "failed";
        }
    };
    // Dropping the handle leaves the coroutine running; it frees itself at its end.
    guard(std::move(task), category, std::move(what));
}
