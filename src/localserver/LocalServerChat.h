#pragma once

#include "conversation/Conversation.h"
#include "gateway/PlatformTurnRunner.h"

#include <QUuid>

#include <qcoro/qcorotask.h>

#include <optional>

// What the local server needs of the chat; the app fills it in from the
// chat view model, so the server never reaches into the chat itself.
class LocalServerChat {
public:
    virtual ~LocalServerChat() = default;

    // A turn runs or waits, whoever's it is: the window's, a device's or a
    // chat platform's, an "/auto" or a scheduled run.
    virtual bool isProcessing() const = 0;
    // A device's message may begin its turn in that conversation (a new
    // one when none) now: no turn of the window runs, and no turn holds
    // the conversation. Otherwise it is refused "busy".
    virtual bool takesDeviceTurn(const std::optional<QUuid>& conversationID) const = 0;
    // Opens the conversation in the window (a device chose it), unless a
    // turn runs there or the person is writing a message; the one open
    // already stays as it is.
    virtual void openConversation(const Conversation& conversation) = 0;
    // Stops the window's running turn; harmless when none runs.
    virtual void stopCurrentTurn() = 0;
    // One unattended turn for a device's message, as a chat platform's
    // turn runs: the window's composer and open conversation stay as they
    // are.
    virtual QCoro::Task<Conversation> runDeviceTurn(QString text, QUuid conversationID,
                                                    PlatformTurnOptions options) = 0;
};
