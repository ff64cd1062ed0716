#pragma once

#include "agent/runner/TaskRunnerRecords.h"
#include "conversation/Conversation.h"

#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

// Runs a long task in phases (plan, execute, review, debug) in the
// background. The phased task runner (agent/runner) implements it; the chat
// starts it with "/auto" and stops it with its stop button. Main thread.
class AutonomousTaskRunner : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Starts the run and returns at once: nothing when it started, else why
    // it did not ("Cannot start: runner is already active (state=…)"). The
    // run is as private as the chat it was asked from: what that chat
    // would not write, the run does not write either.
    virtual std::optional<QString> start(QString taskDescription, ConversationPrivacy privacy) = 0;
    // Stops the run under way: its unfinished phases are skipped.
    virtual void cancel() = 0;
    // A run is under way (or paused): a new one would be refused.
    virtual bool isActive() const = 0;
    // One of the run's turns is on the chat's assistant service: what it
    // streams belongs to the run's own conversation.
    virtual bool isTurnInFlight() const = 0;
    // The conversation that turn works in; nothing while no turn runs.
    virtual std::optional<QUuid> turnConversationID() const = 0;
    // That conversation as the turn has it now, with what streamed of its
    // unfinished reply marked as cut off (what a quit keeps); nothing while
    // no turn runs.
    virtual std::optional<Conversation> turnSoFar() const { return std::nullopt; }

    // A run the app's end cut off, offered for resuming at the next start:
    // what it saved; nothing when there is none.
    virtual std::optional<TaskRunnerSnapshot> interruptedRun() { return std::nullopt; }
    // Goes on with that run from its first unfinished phase, which begins
    // again in `phaseConversation` when given (the one it was cut off in),
    // or plans it again when it was cut off while it planned; nothing when
    // it started, else why not.
    virtual std::optional<QString> resume(TaskRunnerSnapshot run, std::optional<Conversation> phaseConversation)
    {
        (void)run;
        (void)phaseConversation;
        return QStringLiteral("This runner cannot resume a run.");
    }
    // The person let that run go: it is offered no more.
    virtual void discardInterruptedRun() {}

signals:
    void activeChanged();
    // A phase began in a conversation of its own, as yet unsaved; what it
    // streams and saves belongs to it from now on.
    void phaseConversationStarted(const Conversation& conversation);
};
