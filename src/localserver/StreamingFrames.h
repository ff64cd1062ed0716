#pragma once

#include "conversation/StreamingEvent.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

// The streamingDelta envelopes of a reply as it streams to the paired
// devices, each the reply so far, built on a thread of their own: the
// redaction reads what came since the last (StreamRedactor), never the
// whole reply again, and the window's thread only hands the text over.
// Built in the order asked; each comes back on this object's thread in
// that order. A frame that is not the last of its stream and has a newer
// one behind it comes back empty, unbuilt, as does one that would show
// what the one before it showed.
class StreamingFrames : public QObject {
public:
    explicit StreamingFrames(QObject* parent = nullptr);
    // What is queued is dropped; a frame under way ends first.
    ~StreamingFrames() override;

    // `done` gets the envelope (empty: nothing to send). Only once the
    // keyring's secrets are known (the caller waits).
    void build(QString text, std::optional<StreamingMetrics> metrics, QDateTime now, bool final,
               std::function<void(QByteArray)> done);

private:
    struct State;
    std::shared_ptr<State> m_state;
    QThread m_thread;
    QObject* m_context = nullptr;  // lives on m_thread
};
