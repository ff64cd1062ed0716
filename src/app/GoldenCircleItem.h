#pragma once

#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <optional>

class QPainter;

// The twelve figures of the agent orb, in this order; stored and bound as
// their names.
enum class AgentAnimationState {
    idle,
    thinking,
    writing,
    searching,
    found,
    reading,
    working,
    done,
    error,
    waitingApproval,
    recording,
    transcribing,
};

QString toString(AgentAnimationState state);
std::optional<AgentAnimationState> agentAnimationStateFromString(QStringView text);
const std::array<AgentAnimationState, 12>& allAgentAnimationStates();

// The gold orb that stands for the agent: one figure per state, a function
// of the wall-clock time alone, so orbs drawn at the same instant move in
// step. The item draws the frame of `time`; the QML view around it
// (GoldenCircleView) moves `time` on while it is visible and the window is
// active, and leaves it still otherwise.
class GoldenCircleItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A state name ("idle", "thinking", …); an unknown name draws idle.
    // (Not "state": every item has that one, for its QML states.)
    Q_PROPERTY(QString animationState READ stateName WRITE setStateName NOTIFY stateChanged)
    // Seconds since 1 January 2001 UTC; starts at the moment of creation.
    Q_PROPERTY(double time READ time WRITE setTime NOTIFY timeChanged)

public:
    explicit GoldenCircleItem(QQuickItem* parent = nullptr);

    QString stateName() const { return toString(m_state); }
    void setStateName(const QString& name);
    AgentAnimationState state() const { return m_state; }
    double time() const { return m_time; }
    void setTime(double seconds);

    // Now, in the figures' time.
    Q_INVOKABLE static double now();

    void paint(QPainter* painter) override;
    // One frame of `state` at `t` into a `side` by `side` square at the
    // painter's origin.
    static void paintFigure(QPainter& painter, AgentAnimationState state, double side, double t);

signals:
    void stateChanged();
    void timeChanged();

private:
    AgentAnimationState m_state = AgentAnimationState::idle;
    double m_time = 0;
};
