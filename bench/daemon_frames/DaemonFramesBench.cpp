// Encodes 1,000 daemon envelopes into frames and decodes them back, the
// mix a subscribed client sees: state changes with a task summary, log
// lines and status answers.
//
// Aim: encode and decode of the 1,000 < 50 ms.

#include "daemon/DaemonMessages.h"
#include "BenchAim.h"
#include "daemon/UnixSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The kinds rotate with i % 3: 334 state changes, 333 log lines and 333 status answers. Each
// envelope gets its own correlation id but shares one task id and one time, and carries either a
// notification or a response, which the count in main relies on.
QList<DaemonEnvelope> envelopes()
{
    QList<DaemonEnvelope> list;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QUuid task = QUuid::createUuid();
    for (int i = 0; i < 1000; ++i) {
        DaemonEnvelope envelope;
        envelope.correlationID = QUuid::createUuid();
        switch (i % 3) {
        case 0:
            envelope.notification = DaemonNotification{
                DaemonNotification::Kind::taskStateChanged,
                DaemonTaskSummary{task, QStringLiteral("Summarise the quarterly report"), DaemonTaskState::running,
                                  QUuid::createUuid(), QStringLiteral("Reports"), now, now, 0.5, i % 7, 14, 0}};
            break;
        case 1: {
            DaemonNotification line{DaemonNotification::Kind::taskLogLine};
            line.taskID = task;
            line.line = QStringLiteral("Step %1: read /root/documents/report.pdf and wrote the summary").arg(i);
            line.timestamp = now;
            envelope.notification = line;
            break;
        }
        default: {
            DaemonResponse status{DaemonResponse::Kind::status};
            status.status = DaemonStatus{true, 4242, now, 12.5, 1, 2, 3, 4.5, 120.25, false, 0};
            envelope.response = status;
            break;
        }
        }
        list.append(envelope);
    }
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Built once before the clock starts, so making the ids and texts is not part of the figures.
    const QList<DaemonEnvelope> input = envelopes();
    std::vector<double> runs;
    for (int round = 0; round < 20; ++round) {
        QElapsedTimer timer;
        timer.start();
        // Counted anew in each round, to confirm below that every envelope came back.
        qsizetype decoded = 0;
        for (const DaemonEnvelope& envelope : input) {
            const QByteArray frame = encodeDaemonFrame(envelope);
            // The frame puts four bytes ahead of the JSON, and the decoder must get only what
            // follows them. The copy made by mid() and the call for the decoder are timed for each
            // envelope too.
            const DaemonEnvelope back = daemonJSONDecoder().decode(frame.mid(4));
            decoded += back.notification || back.response ? 1 : 0;
        }
        runs.push_back(double(timer.nsecsElapsed()) / 1e6);
        // Checked after the time is taken. One envelope that comes back with neither part ends the
        // run without a verdict. Only the presence of a part is tested, not whether its fields
        // match the input.
        if (decoded != input.size())
            return BenchAim::kCouldNotMeasure;
    }
    std::sort(runs.begin(), runs.end());
    // Of the 20 sorted rounds the median is index 10, the upper of the two middle ones. Only it is
    // judged; best and worst are printed to show the spread.
    BenchAim::judge(runs[runs.size() / 2] < 50,
                    "daemon frames: encode+decode of 1000 envelopes: median %.1f ms, best %.1f ms, worst %.1f ms (aim < 50 ms)",
                    runs[runs.size() / 2], runs.front(), runs.back());
    return BenchAim::exitCode();
}
