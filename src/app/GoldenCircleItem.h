#pragma once

#include <QQuickPaintedItem>
#include <QString>
#include <QTimer>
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
// active, and leaves it still otherwise: every frame, or, while `paced`,
// at the item's own few frames a second.
class GoldenCircleItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A state name ("idle", "thinking", …); an unknown name draws idle.
    // (Not "state": every item has that one, for its QML states.)
    Q_PROPERTY(QString animationState READ stateName WRITE setStateName NOTIFY stateChanged)
    // Seconds since 1 January 2001 UTC; starts at the moment of creation.
    Q_PROPERTY(double time READ time WRITE setTime NOTIFY timeChanged)
    // While set, the item moves `time` on itself, at most `framesPerSecond`
    // times a second (see nextFrameDelay).
    Q_PROPERTY(bool paced READ isPaced WRITE setPaced NOTIFY pacedChanged)
    Q_PROPERTY(int framesPerSecond READ framesPerSecond WRITE setFramesPerSecond NOTIFY framesPerSecondChanged)

public:
    explicit GoldenCircleItem(QQuickItem* parent = nullptr);

    QString stateName() const { return toString(m_state); }
    void setStateName(const QString& name);
    AgentAnimationState state() const { return m_state; }
    double time() const { return m_time; }
    void setTime(double seconds);
    bool isPaced() const { return m_paced; }
    void setPaced(bool paced);
    int framesPerSecond() const { return m_framesPerSecond; }
    void setFramesPerSecond(int frames);

    // Now, in the figures' time.
    Q_INVOKABLE static double now();

    void paint(QPainter* painter) override;
    // One frame of `state` at `t` into a `side` by `side` square at the
    // painter's origin.
    static void paintFigure(QPainter& painter, AgentAnimationState state, double side, double t);

    // The paced frames: the index of the frame shown at `t`, and the seconds
    // from `t` to the next one. A figure gets `framesPerSecond` evenly timed
    // frames a second, except the idle breath (s = sin 2t), which changes
    // fast through its middle and hardly at all at its ends: its frames
    // fall where s crosses one of `framesPerSecond` equal steps from -1 to
    // 1, so no frame moves the breath further than evenly timed frames do
    // at their largest step, with two thirds of their number.
    static qint64 pacedFrame(AgentAnimationState state, double t, int framesPerSecond);
    static double nextFrameDelay(AgentAnimationState state, double t, int framesPerSecond);

signals:
    void stateChanged();
    void timeChanged();
    void pacedChanged();
    void framesPerSecondChanged();

private:
    void paceTick();
    void restartPace();

    AgentAnimationState m_state = AgentAnimationState::idle;
    double m_time = 0;
    bool m_paced = false;
    int m_framesPerSecond = 60;
    qint64 m_pacedFrame = -1;
    QTimer m_pace;
};
