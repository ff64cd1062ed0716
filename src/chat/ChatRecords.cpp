/*
 * Stores the first approval answer before resuming any waiting coroutine; later answers return
 * false.
 */
#include "chat/ChatRecords.h"

bool MCPApprovalContinuation::resume(MCPApprovalResult result)
{
    if (m_result)
        return false;
    m_result = std::move(result);
    if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, {}))
        waiter.resume();
    return true;
}
