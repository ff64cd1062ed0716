#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

// Stops the text cursor blinking after a while without input, as the
// desktop toolkits do: every blink redraws the window, a few percent of a
// core for as long as a field has the focus. The cursor then stays shown;
// a key, a click, the wheel or the input method starts it blinking again.
// Works through the application's cursor flash time, so every text field
// of every window follows it; the flash time is put back on destruction.
class CursorBlinkTimeout : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

    explicit CursorBlinkTimeout(std::chrono::milliseconds timeout = kDefaultTimeout, QObject* parent = nullptr);
    ~CursorBlinkTimeout() override;

    bool isBlinking() const { return !m_stopped; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stopBlinking();
    void resumeBlinking();

    QTimer m_idle;
    int m_flashTime = 0;
    bool m_stopped = false;
};
