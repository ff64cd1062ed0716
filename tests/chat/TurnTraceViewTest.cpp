/*
 * Checks the trace of one turn, from logged events to the spans, summary, axis and bars of the
 * model, then its JSON export and the view on top. Each test that loads spans fills a TurnLog and
 * gives the model or view the store, a conversation ID and a turn ID. Spans come in
 * asynchronously, so the tests wait for a count, a signal or a changed control before comparing.
 * Export is tried on new, existing, folder and unreachable targets, and while the keyring is still
 * being read.
 */
#include "chat/TurnTraceViewModel.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "AwaitTask.h"
#include "HeldKeyringReading.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The log of one turn. The members depend on each other in this order: folder, database, store.
// They are destroyed the other way round, so the folder is removed last.
struct TurnLog {
    QTemporaryDir folder;
    std::shared_ptr<AgentDatabase> db = std::make_shared<AgentDatabase>(folder.filePath(u"agent.db"_s));
    AgentEventStore store{db};
    QUuid conversation = QUuid::createUuid();
    QUuid turn = QUuid::createUuid();
    // A minute in the past, so that spans of a few seconds end before now. Start times given to
    // event() count from here.
    qint64 base = QDateTime::currentMSecsSinceEpoch() - 60000;

    // Logs one span of this conversation. extra is spliced in before the closing brace, so it must
    // be empty or begin with a comma. otherTurn puts the span in a different turn of the same
    // conversation.
    void event(AgentEventType type, const QString& tool, qint64 startMs, double durationMs, std::optional<bool> ok,
               const QString& extra = {}, std::optional<QUuid> otherTurn = std::nullopt)
    {
        AgentEvent e = AgentEvent::make(type, EventLogLevel::userFacing);
        e.toolName = tool;
        e.durationMs = durationMs;
        e.outputStatus = ok;
        // Only an explicit false gets an error code; a missing result means the call has not ended
        // and is no failure.
        if (ok && !*ok)
            e.errorCode = u"TOOL_ERROR"_s;
        e.conversationID = uuidText(conversation);
        e.messageID = uuidText(otherTurn.value_or(turn));
        // The event is stamped with its end, as a call is logged once it is over; the start is
        // found only in the metadata.
        e.timestamp = QDateTime::fromMSecsSinceEpoch(base + startMs + qint64(durationMs), Qt::UTC);
        // The times are written as JSON strings, not numbers. extra is filled in last, so a
        // percent sign in it is not taken for a placeholder.
        e.metadata = u"{\"startEpochMs\":\"%1\",\"endEpochMs\":\"%2\"%3}"_s.arg(base + startMs)
                         .arg(base + startMs + qint64(durationMs))
                         .arg(extra);
        store.log(e);
    }
};

} // namespace

// The waterfall of one turn: its spans, summary, axis and bars, followed
// live, and its OTLP export.
class TurnTraceViewTest : public QObject {
    Q_OBJECT

private slots:
    void formats()
    {
        QCOMPARE(TurnTraceViewModel::formatDuration(0.4), u"0ms"_s);
        // A negative duration is held at 0, and fractions are cut: 0.4 gives 0ms and 999.9 gives
        // 999ms.
        QCOMPARE(TurnTraceViewModel::formatDuration(-5), u"0ms"_s);
        QCOMPARE(TurnTraceViewModel::formatDuration(999.9), u"999ms"_s);
        QCOMPARE(TurnTraceViewModel::formatDuration(1000), u"1.00s"_s);
        QCOMPARE(TurnTraceViewModel::formatDuration(61234), u"61.23s"_s);
        QCOMPARE(TurnTraceViewModel::formatBytes(1023), u"1023 B"_s);
        QCOMPARE(TurnTraceViewModel::formatBytes(1024), u"1.0 KB"_s);
        // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays
        // in KB, where 1023.999 rounds to 1024.0.
        QCOMPARE(TurnTraceViewModel::formatBytes(1048575), u"1024.0 KB"_s);
        QCOMPARE(TurnTraceViewModel::formatBytes(1048576), u"1.00 MB"_s);
    }

    void theTurnsSpansMakeTheWaterfall()
    {
        TurnLog log;
        // Three spans end to end: 0 to 1000, 1000 to 1500 and 1500 to 4000 ms. The fourth belongs
        // to another turn and must not be counted.
        log.event(AgentEventType::apiCall, u"llm:openai"_s, 0, 1000, true, uR"(,"inputTokens":"120")"_s);
        log.event(AgentEventType::toolCall, u"files_read"_s, 1000, 500, true, uR"(,"inputBytes":"2048")"_s);
        log.event(AgentEventType::toolCall, u"terminal_run"_s, 1500, 2500, false, uR"(,"depth":"2")"_s);
        log.event(AgentEventType::toolCall, u"elsewhere"_s, 0, 100, true, {}, QUuid::createUuid());

        TurnTraceViewModel model;
        model.setEventStore(&log.store);
        model.setConversationID(uuidText(log.conversation));
        model.setTurnID(uuidText(log.turn));
        // Set last, when the store and both IDs are in place.
        model.setActive(true);
        QTRY_COMPARE(model.count(), 3);
        QCOMPARE(model.summaryText(), u"3 spans · 2 tools · 1 LLM · 1 error · 4.00s"_s);
        // Five ticks divide the 4000 ms into quarters.
        QCOMPARE(model.tickLabels(), (QStringList{u"0ms"_s, u"1.00s"_s, u"2.00s"_s, u"3.00s"_s, u"4.00s"_s}));
        const QVariantList rows = model.spanRows();
        const QVariantMap failed = rows[2].toMap();
        QCOMPARE(failed.value(u"success"_s).toString(), u"failed"_s);
        // Bars are fractions of the whole range: the span starts at 1500 / 4000 = 0.375 and is
        // 2500 / 4000 = 0.625 wide, which ends exactly at 1.
        QCOMPARE(failed.value(u"start"_s).toDouble(), 0.375);
        QCOMPARE(failed.value(u"width"_s).toDouble(), 0.625);
        // The details are joined as label=value so that the check depends on neither their order
        // nor their number. STARTED counts from the start of the turn.
        QStringList lines;
        for (const QVariant& line : failed.value(u"details"_s).toList())
            lines << line.toMap().value(u"label"_s).toString() + u"="_s + line.toMap().value(u"value"_s).toString();
        QVERIFY2(lines.contains(u"ERROR=TOOL_ERROR"_s) && lines.contains(u"DEPTH=2 (sub-agent)"_s)
                     && lines.contains(u"STARTED=+1.50s"_s),
                 qPrintable(lines.join(u", "_s)));
        QVERIFY(rows[0].toMap().value(u"details"_s).toList().size() > 3);

        // Live: a new span of the turn comes in; another turn's does not.
        log.event(AgentEventType::toolCall, u"notes_create"_s, 4000, 100, std::nullopt);
        log.event(AgentEventType::toolCall, u"not_ours"_s, 4000, 100, true, {}, QUuid::createUuid());
        QTRY_COMPARE(model.count(), 4);
        // No result yet means running, not failed.
        QCOMPARE(model.spanRows().last().toMap().value(u"success"_s).toString(), u"running"_s);

        QTemporaryDir out;
        QVERIFY(model.exportTrace(QUrl::fromLocalFile(out.filePath(u"t.json"_s))));
        QFile file(out.filePath(u"t.json"_s));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(QJsonDocument::fromJson(file.readAll()).isObject());
        file.close();
        // A file there is replaced only once the person said so.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("the person's own");
        file.close();
        // Refused because the file exists and the second argument, which allows replacing it, was
        // left out. The error names the file, and its content must be untouched.
        QVERIFY(!model.exportTrace(QUrl::fromLocalFile(out.filePath(u"t.json"_s))));
        QVERIFY2(model.lastError().contains(u"t.json"_s), qPrintable(model.lastError()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("the person's own"));
        file.close();
        QVERIFY(model.exportTrace(QUrl::fromLocalFile(out.filePath(u"t.json"_s)), true));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(QJsonDocument::fromJson(file.readAll()).isObject());
        // A folder chosen gets the proposed name inside it.
        QVERIFY(model.exportTrace(QUrl::fromLocalFile(out.path())));
        QCOMPARE(model.exportedPath(), out.filePath(u"trace-"_s + uuidText(log.turn).left(8) + u".json"_s));
        QVERIFY(QFileInfo(model.exportedPath()).isFile());
        // A parent folder that does not exist is not created; the export fails and leaves an error
        // text.
        QVERIFY(!model.exportTrace(QUrl::fromLocalFile(out.filePath(u"missing/folder/t.json"_s))));
        QVERIFY(!model.lastError().isEmpty());
    }

    // An export chosen while the keyring is still read is written once its
    // secrets are known, redacted with them.
    void anExportWaitsForTheKeyringsSecrets()
    {
        const QString secret = u"heron-basalt-wicket-pewter"_s;
        TurnLog log;
        // The secret is part of the tool name, so it would reach the export as ordinary span text.
        // The word before it shows later that only the secret itself is replaced.
        log.event(AgentEventType::toolCall, u"word "_s + secret, 0, 500, false);
        TurnTraceViewModel model;
        model.setEventStore(&log.store);
        model.setConversationID(uuidText(log.conversation));
        model.setTurnID(uuidText(log.turn));
        model.setActive(true);
        QVERIFY(waitUntil([&] { return model.count() == 1; }, "the span"));
        QTemporaryDir out;
        const QString path = out.filePath(u"t.json"_s);
        HeldKeyringReading reading(secret);
        QVERIFY(reading.saved());
        QVERIFY(model.exportTrace(QUrl::fromLocalFile(path)));
        // exportTrace has returned true, yet nothing is on disk. While the keyring is being read,
        // true means the export was accepted, not that it was written.
        QVERIFY(!QFileInfo::exists(path));
        reading.finish();
        // The path is set once the file has been written, so it is what tells the end of a delayed
        // export.
        QVERIFY(waitUntil([&] { return model.exportedPath() == path; }, "the export"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        QVERIFY2(!written.contains(secret.toUtf8()), written.constData());
        QVERIFY2(written.contains("word [redacted]"), written.constData());
    }

    void oneEmptySpanIsAMarkAtTheStart()
    {
        TurnLog log;
        log.event(AgentEventType::toolCall, u"files_read"_s, 0, 0, true);
        TurnTraceViewModel model;
        model.setEventStore(&log.store);
        model.setConversationID(uuidText(log.conversation));
        model.setTurnID(uuidText(log.turn));
        model.setActive(true);
        QTRY_COMPARE(model.count(), 1);
        const auto [lower, upper] = model.timeRange();
        // A lone span without length would give a range of 0, and the bar fractions are divided by
        // the range. It is therefore widened to 1 ms, which puts the bar at 0 with width 0.
        QCOMPARE(lower.msecsTo(upper), 1);
        QCOMPARE(model.barGeometry(model.spans().first()), (std::pair<double, double>{0.0, 0.0}));
        // Only the beginning is compared; the duration at the end is left open.
        QVERIFY2(model.summaryText().startsWith(u"1 span · 1 tool · "_s), qPrintable(model.summaryText()));
    }

    void theViewShowsTheTurn()
    {
        TurnLog log;
        QuickViewFixture empty(u"TurnTraceView.qml"_s, {{u"eventStore"_s, QVariant::fromValue(&log.store)},
                                                        {u"conversationID"_s, uuidText(log.conversation)},
                                                        {u"turnID"_s, uuidText(log.turn)}});
        QVERIFY(empty.root);
        // As the empty log has been read: the read the view started may
        // have landed before the spy, so one more is asked for after it.
        auto* emptyModel = empty.root->property("model").value<TurnTraceViewModel*>();
        QSignalSpy read(emptyModel, &TurnTraceViewModel::spansChanged);
        // Asked for only after the spy is connected, so at least one signal is certain to be seen.
        emptyModel->reload();
        QTRY_VERIFY(!read.isEmpty());
        QCOMPARE(empty.text("traceSummary"), u"No spans recorded"_s);
        QVERIFY(!empty.enabled("traceExport"));
        QVERIFY(empty.visible("traceEmpty"));
        // The empty state stands in the middle of the sheet, not in a
        // column as narrow as its widest line at the left.
        empty.view.resize(920, 600);
        // Waited for, because the layout follows the resize only after events have been handled.
        QTRY_COMPARE(empty.item("traceEmpty")->width(), empty.root->width());
        QCOMPARE(empty.text("traceConversation"), uuidText(log.conversation).left(8) + u"…"_s);

        log.event(AgentEventType::toolCall, u"files_read"_s, 0, 800, true);
        log.event(AgentEventType::apiCall, u"llm:openai"_s, 800, 1200, true);
        // A second view, opened on the filled log, so its spans come from the first read and not
        // from live updates.
        QuickViewFixture view(u"TurnTraceView.qml"_s, {{u"eventStore"_s, QVariant::fromValue(&log.store)},
                                                       {u"conversationID"_s, uuidText(log.conversation)},
                                                       {u"turnID"_s, uuidText(log.turn)}});
        view.view.resize(920, 600);
        QTRY_VERIFY(view.enabled("traceExport"));
        // "Export OTLP" asks where, proposing the turn's file name.
        QObject* dialog = view.root->findChild<QObject*>(u"traceExportDialog"_s);
        QVERIFY(dialog);
        view.click("traceExport");
        QCOMPARE(dialog->property("acceptLabel").toString(), u"Save"_s);
        // The proposed name follows the same pattern as an export into a folder: the first eight
        // characters of the turn ID.
        QCOMPARE(dialog->property("selectedFile").toUrl().fileName(),
                 u"trace-"_s + uuidText(log.turn).left(8) + u".json"_s);
        // The two spans follow each other, 800 + 1200 ms, which makes 2.00s.
        QCOMPARE(view.text("traceSummary"), u"2 spans · 1 tool · 1 LLM · 2.00s"_s);
        QVERIFY(view.visible("traceDetailsPlaceholder"));
        // The signal is declared in QML and has no C++ member to point to, so the spy needs the
        // string form.
        QSignalSpy closed(view.root, SIGNAL(closeRequested()));
        // Hovering is imitated by setting the property to a row of the model, which avoids moving
        // a real pointer.
        view.root->setProperty("hoveredSpan", view.root->property("model").value<TurnTraceViewModel*>()->spanRows()[0]);
        QTRY_VERIFY(!view.visible("traceDetailsPlaceholder"));
        QCOMPARE(view.text("traceDetailStatus"), u"OK"_s);
        view.click("traceJump");
        // Jumping from the details asks to close the sheet exactly once.
        QCOMPARE(closed.size(), 1);
    }
};

TOVIMBLE_TEST(TurnTraceViewTest)
#include "TurnTraceViewTest.moc"
