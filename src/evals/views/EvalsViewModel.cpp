/*
 * Runs evaluation cases and turns the outcome into values the screen can bind to. Services and
 * cases are loaded first; run() then starts a coroutine that awaits the suite, saves its report,
 * loads the previous one and hands all of it to finish(). Progress and results come back through
 * stateChanged, and the getters work out their text from the stored report, diff and selection at
 * each read. The engine and runner sit in a shared Run, which the coroutine also holds, so work
 * can end properly after the screen is gone.
 */
#include "evals/views/EvalsViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "evals/EvalCaseSource.h"
#include "evals/EvalEngine.h"
#include "evals/EvalEngineSource.h"
#include "evals/EvalRunner.h"
#include "evals/core/EvalCaseLoader.h"
#include "settings/TovimbleSettingsStore.h"

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr double kGoodScore = 7.0;

// The separator is the only difference between the list's "7.5/10" and the panes' "7.5 / 10". A
// missing score gives an empty string, not a zero.
QString scoreText(const std::optional<double>& score, const QString& separator)
{
    return score ? formatOneDecimal(*score) + separator + u"10"_s : QString();
}

} // namespace

// What one run needs for as long as it runs, also after the screen closed.
struct EvalsViewModel::Run {
    std::unique_ptr<EvalEngine> engine;
    std::unique_ptr<EvalRunner> runner;  // uses the engine: declared after it
};

EvalsViewModel::EvalsViewModel(QObject* parent) : QObject(parent) {}

EvalsViewModel::~EvalsViewModel()
{
    // Only the runner is told to stop. The coroutine from run() holds its own share of the Run, so
    // engine and runner stay alive until the suite has returned and its report is saved.
    if (m_run && m_isRunning)
        m_run->runner->stop();
}

void EvalsViewModel::setCoordinator(QObject* coordinator)
{
    if (m_coordinator == coordinator)
        return;
    m_coordinator = coordinator;
    emit coordinatorChanged();
    // A cast across to an interface that QObject knows nothing about. An object that is no source,
    // or has no settings yet, is still remembered as the coordinator, but the services stay as
    // they were.
    auto* source = dynamic_cast<EvalEngineSource*>(coordinator);
    if (!source || !source->settingsStore())
        return;
    QPointer<QObject> app(coordinator);
    // Both captures point at the same object. The raw source pointer cannot tell when that object
    // is destroyed, so the QPointer is asked first.
    setServices(source->settingsStore(), [app, source]() -> std::unique_ptr<EvalEngine> {
        if (!app)
            return nullptr;
        return source->makeEvalEngine();
    });
    loadCases();
}

void EvalsViewModel::setServices(TovimbleSettingsStore* settingsStore, EngineFactory engineFactory)
{
    m_settingsStore = settingsStore;
    m_engineFactory = std::move(engineFactory);
}

void EvalsViewModel::loadCases()
{
    const std::optional<QString> folder = m_casesDirectory ? m_casesDirectory : EvalCaseSource::findCasesDirectory();
    if (!folder) {
        m_loadError = u"No eval cases found. Add JSON files under Evals/Cases/."_s;
        m_sourcePath = u"—"_s;
        emit stateChanged();
        return;
    }
    m_sourcePath = *folder;
    try {
        // When loading throws, the assignment does not happen and the cases from an earlier load
        // remain.
        m_cases = EvalCaseLoader::loadDirectory(*folder);
        m_loadError.reset();
    } catch (const EvalCaseLoaderError& error) {
        m_loadError = error.message();
    }
    // With a report present the rows show its results, and selectResult() relies on that, so
    // reloading the cases leaves them alone.
    if (!m_report)
        showCases();
    emit stateChanged();
}

void EvalsViewModel::showCases()
{
    QList<EvalRowsModel::Row> rows;
    for (const EvalCase& evalCase : std::as_const(m_cases))
        rows.append({evalCase.name, evalCase.category.value_or(QString()), u"pending"_s, QString(), false, QString()});
    m_rows.setRows(rows);
}

void EvalsViewModel::run()
{
    if (m_cases.isEmpty() || m_isRunning || !m_settingsStore || !m_engineFactory)
        return;
    if (!m_settingsStore->settings().isProviderConfigured()) {
        m_loadError = u"No model configured. Finish setup first."_s;
        emit stateChanged();
        return;
    }
    auto run = std::make_shared<Run>();
    run->engine = m_engineFactory();
    // Nothing has been changed up to here, so without an engine the earlier report stays on
    // screen.
    if (!run->engine)
        return;
    m_isRunning = true;
    m_completed = 0;
    m_total = int(m_cases.size());
    m_report.reset();
    m_diff.reset();
    m_savedReportPath.reset();
    m_selected.reset();
    showCases();

    QPointer<EvalsViewModel> self(this);
    AssistantService& service = run->engine->assistantService();
    run->runner = std::make_unique<EvalRunner>(
        service, *m_settingsStore, EvalGrader(&service),
        [self](qsizetype completed, qsizetype total, const EvalResult&) {
            if (self)
                self->progress(completed, total);
        });
    // Makes the run reachable for stop() and the destructor, and gives up this object's share in
    // the run before.
    m_run = run;
    emit stateChanged();

    // The lambda captures nothing on purpose. Parameters are copied into the coroutine's frame,
    // while captures would live in the lambda object, which is gone once run() returns.
    auto task = [](QPointer<EvalsViewModel> screen, std::shared_ptr<Run> state, QList<EvalCase> cases) -> QCoro::Task<> {
        QCoro::Task<EvalSuiteReport> suite = state->runner->runSuite(cases);
        const EvalSuiteReport report = co_await suite;
        // Saved and compared also when the screen has closed meanwhile.
        const std::optional<QString> saved = EvalCaseSource::saveReport(report);
        const std::optional<EvalSuiteReport> previous = EvalCaseSource::loadPreviousReport(saved);
        if (screen)
            screen->finish(report, saved, previous);
    };
    runDetached(task(self, run, m_cases), lcAssistant, u"EvalsViewModel: run"_s);
}

void EvalsViewModel::stop()
{
    // Only asks for the end. m_isRunning stays true until finish() is reached, so no second run
    // can start while this one winds down.
    if (m_run && m_isRunning)
        m_run->runner->setCancelled(true);
}

void EvalsViewModel::progress(qsizetype completed, qsizetype total)
{
    m_completed = int(completed);
    m_total = int(total);
    m_progressText = u"Running "_s + QString::number(completed) + u'/' + QString::number(total) + u'…';
    emit stateChanged();
}

void EvalsViewModel::finish(const EvalSuiteReport& report, const std::optional<QString>& saved,
                            const std::optional<EvalSuiteReport>& previous)
{
    m_report = report;
    m_savedReportPath = saved;
    // run() cleared the old diff, so without a previous report there is none to show.
    if (previous)
        m_diff = EvalReportDiff::compute(*previous, report);
    m_isRunning = false;
    m_progressText.clear();
    QList<EvalRowsModel::Row> rows;
    for (const EvalResult& result : report.results) {
        // A result without a score counts as 0 here and is therefore not marked good; exactly 7.0
        // is.
        rows.append({result.caseName, result.category.value_or(QString()), result.passed ? u"passed"_s : u"failed"_s,
                     scoreText(result.rubricScore, u"/"_s), result.rubricScore.value_or(0) >= kGoodScore,
                     formatOneDecimal(result.capture.durationSeconds) + u's'});
    }
    m_rows.setRows(rows);
    emit stateChanged();
}

void EvalsViewModel::selectResult(int row)
{
    // finish() adds one row per result in the same order, so a row number is also an index into
    // the report. Before there is a report the rows are pending cases and cannot be selected.
    if (!m_report || row < 0 || row >= m_report->results.size())
        return;
    m_selected = m_report->results.at(row);
    emit stateChanged();
}

QString EvalsViewModel::subtitle() const
{
    // The order sets the priority: an error hides progress, progress hides the last summary, and
    // the case count shows only when there is none of these.
    if (m_loadError)
        return *m_loadError;
    if (m_isRunning)
        return m_progressText;
    if (m_report)
        return m_report->summaryLine();
    return QString::number(m_cases.size()) + u" cases  •  source: "_s + m_sourcePath;
}

QString EvalsViewModel::runButtonText() const
{
    return u"Run "_s + QString::number(m_cases.size()) + u" cases"_s;
}

QString EvalsViewModel::pane() const
{
    if (m_selected)
        return u"detail"_s;
    if (m_report)
        return u"summary"_s;
    return u"intro"_s;
}

QString EvalsViewModel::resultsDirectory() const
{
    return EvalCaseSource::resultsDirectory();
}

QString EvalsViewModel::outcome() const
{
    if (m_isRunning || !m_report)
        return {};
    // A report without cases counts as failed, since 0 of 0 would otherwise pass.
    const bool allPassed = m_report->totalCases > 0 && m_report->passedCount == m_report->totalCases;
    return allPassed ? u"passed"_s : u"failed"_s;
}

QVariantMap EvalsViewModel::summary() const
{
    if (!m_report)
        return {};
    const EvalSuiteReport& report = *m_report;
    QVariantMap map{
        {u"passed"_s, QString::number(report.passedCount) + u'/' + QString::number(report.totalCases)},
        {u"failed"_s, QString::number(report.failedCount)},
        {u"averageRubric"_s, scoreText(report.averageRubricScore, u" / "_s)},
        {u"duration"_s, formatOneDecimal(report.totalDurationSeconds) + u's'},
        {u"provider"_s, report.providerName + u" — "_s + report.modelName},
        {u"savedPath"_s, m_savedReportPath.value_or(QString())},
        {u"hasDiff"_s, m_diff.has_value()},
    };
    // These four keys exist only with a diff; hasDiff tells the screen whether to read them.
    if (m_diff) {
        map.insert(u"regressions"_s, m_diff->newlyFailing);
        map.insert(u"newlyPassing"_s, m_diff->newlyPassing);
        // The plus flag prints the sign of gains too: 0.5 becomes "+0.50", and a pass rate change
        // of 25 becomes "+25%".
        map.insert(u"rubricDelta"_s,
                   m_diff->rubricDelta ? QString::asprintf("rubric delta: %+.2f", *m_diff->rubricDelta) : QString());
        map.insert(u"passRateDelta"_s,
                   QString::asprintf("pass rate delta: %+lld%%", static_cast<long long>(m_diff->passRateDelta)));
    }
    return map;
}

QVariantMap EvalsViewModel::detail() const
{
    if (!m_selected)
        return {};
    const EvalResult& result = *m_selected;
    const EvalRunCapture& capture = result.capture;
    // Durations carry two decimals here and one in the list: 3.24 seconds reads "3.24s" here and
    // "3.2s" there.
    return {
        {u"name"_s, result.caseName},
        {u"passed"_s, result.passed},
        {u"category"_s, result.category.value_or(QString())},
        {u"score"_s, scoreText(result.rubricScore, u" / "_s)},
        {u"scoreGood"_s, result.rubricScore.value_or(0) >= kGoodScore},
        {u"failures"_s, result.failures},
        {u"verdict"_s, result.rubricVerdict.value_or(QString())},
        {u"tools"_s, capture.toolSequence.join(u" → "_s)},
        {u"finalText"_s, capture.finalAssistantText},
        {u"duration"_s, QString::asprintf("%.2fs", capture.durationSeconds)},
        {u"tokens"_s, QString::number(capture.tokensUsed)},
        {u"loops"_s, QString::number(capture.loopCount)},
    };
}
