#pragma once

#include <QObject>
#include <QPointer>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <functional>

class CostGovernorService;

// The banner of a budget pause: which cap was hit with the amounts, and
// the two answers. It follows the governor's pending pause; whoever waits
// on the pause (the autonomous loop, the chat's retry) listens for the
// answer signals.
class BudgetPauseBannerViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the app")
    Q_PROPERTY(bool visible READ isVisible NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)

public:
    explicit BudgetPauseBannerViewModel(CostGovernorService* governor, QObject* parent = nullptr);

    bool isVisible() const;
    QString title() const { return QStringLiteral("Budget cap hit"); }
    // "This Month spend $12.50 of $10.00 cap. The autonomous loop is paused."
    // for a run; a chat turn's pause says the message waits.
    QString detail() const;
    // Whether the paused conversation is an autonomous run's (unset: none is).
    void setRunCheck(std::function<bool(const QUuid&)> isRun) { m_isRun = std::move(isRun); }

    // Goes on past the paused cap for the paused conversation.
    Q_INVOKABLE void resumeAnyway();
    // Ends the wait without going on.
    Q_INVOKABLE void stop();

signals:
    void changed();
    void resumeRequested(const QUuid& conversationID);
    void stopRequested(const QUuid& conversationID);

private:
    QPointer<CostGovernorService> m_governor;
    std::function<bool(const QUuid&)> m_isRun;
};
