#pragma once

#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <functional>

// Runs `work` on `pool` and throws, on the awaiting side, what it threw.
// The awaiting side always goes on through its thread's event loop, never
// inside the call that started the work. The pool must outlive the run.
QCoro::Task<void> runOnWorker(QThreadPool* pool, std::function<void()> work);
