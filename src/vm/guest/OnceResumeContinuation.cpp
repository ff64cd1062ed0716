/*
 * Settles one promise at most once: under m_lock, the first call finishes and empties m_cont, and
 * later calls find it empty and do nothing.
 */
#include "vm/guest/OnceResumeContinuation.h"

OnceResumeContinuation::OnceResumeContinuation()
{
    m_cont.emplace();
    m_future = m_cont->future();
    m_cont->start();
}

OnceResumeContinuation::~OnceResumeContinuation()
{
    std::optional<QPromise<void>> waiting;
    {
        std::lock_guard guard(m_lock);
        waiting.swap(m_cont);
    }
    if (waiting) {
        waiting->setException(std::make_exception_ptr(Cancelled()));
        waiting->finish();
    }
}

void OnceResumeContinuation::resume()
{
    std::lock_guard guard(m_lock);
    if (m_cont) {
        m_cont->finish();
        m_cont.reset();
    }
}

void OnceResumeContinuation::resumeThrowing(std::exception_ptr error)
{
    std::lock_guard guard(m_lock);
    if (m_cont) {
        // The exception must be stored before finish(), since a finished promise takes no more
        // results.
        m_cont->setException(error);
        m_cont->finish();
        m_cont.reset();
    }
}
