#include "evals/HeadlessEvals.h"

#include "assistant/AssistantService.h"
#include "assistant/PermissionMatrix.h"
#include "core/AppSupportDirectory.h"
#include "evals/EvalCaseSource.h"
#include "evals/EvalEngine.h"
#include "evals/EvalRunner.h"
#include "evals/core/EvalCaseLoader.h"
#include "providers/OAuthManager.h"
#include "providers/ProviderCredentials.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "tools/ContentGenerationTool.h"
#include "tools/SummarizationTool.h"
#include "tools/WebSearchTool.h"

#include <QDir>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>

#include <cstdio>

using namespace Qt::Literals::StringLiterals;

namespace {

void printTo(FILE* stream, const QString& line)
{
    const QByteArray bytes = (line + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

void printLine(const QString& line)
{
    printTo(stdout, line);
}

void printError(const QString& line)
{
    printTo(stderr, line);
}

void printCaseLine(qsizetype completed, qsizetype total, const EvalResult& result)
{
    QString line = u'[' + QString::number(completed) + u'/' + QString::number(total) + u"] "_s
        + (result.passed ? u"PASS"_s : u"FAIL"_s) + u' ' + result.caseName + u" — "_s
        + formatOneDecimal(result.capture.durationSeconds) + u's';
    if (result.rubricScore)
        line += u" ("_s + formatOneDecimal(*result.rubricScore) + u"/10)"_s;
    printLine(line);
    if (!result.passed) {
        for (const QString& failure : result.failures)
            printLine(u"        ! "_s + failure);
    }
}

std::optional<qint64> decimalInteger(const QString& text)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(u"[+-]?[0-9]+"_s));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Only what an evaluation needs: settings, the network, sign-in tokens and
// the tools that run without the workspace. No conversation store, replay,
// memory, schedules, local server or guest.
struct HeadlessServices {
    HeadlessServices()
        : settingsStore(appSupportDirectory(u"v2"_s), KeychainHelper::shared()),
          oauthManager(session, KeychainHelper::shared())
    {
        oauthManager.setSettingsStore(&settingsStore);
        const ProviderCredentials credentials(KeychainHelper::shared(), &oauthManager);
        EvalEngine::Services services;
        services.settingsStore = &settingsStore;
        services.session = &session;
        services.keychain = &KeychainHelper::shared();
        services.oauthManager = &oauthManager;
        services.permissionMatrix = std::make_shared<PermissionMatrix>();
        services.tools = {
            std::make_shared<WebSearchTool>(WebSearchConfig{SearchProvider::duckduckgo, QString(), 5}, session, nullptr,
                                            &KeychainHelper::shared()),
            std::make_shared<ContentGenerationTool>(settingsStore, session, credentials, nullptr),
            std::make_shared<SummarizationTool>(settingsStore, session, credentials, nullptr),
        };
        engine = std::make_unique<EvalEngine>(std::move(services));
    }

    QNetworkAccessManager session;
    TovimbleSettingsStore settingsStore;
    OAuthManager oauthManager;
    std::unique_ptr<EvalEngine> engine;
};

} // namespace

HeadlessEvalOptions parseEvalArguments(const QStringList& arguments)
{
    HeadlessEvalOptions options;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        const bool hasValue = i + 1 < arguments.size();
        if (argument == u"--cases"_s && hasValue) {
            options.casesDirectory = arguments.at(++i);
        } else if (argument == u"--filter"_s && hasValue) {
            options.filter = arguments.at(++i);
        } else if (argument == u"--max"_s && hasValue) {
            if (const std::optional<qint64> count = decimalInteger(arguments.at(i + 1))) {
                options.maxCases = count;
                ++i;
            }
        } else if (argument == u"--no-rubric"_s) {
            options.noRubric = true;
        }
    }
    return options;
}

QList<EvalCase> selectCases(QList<EvalCase> cases, const HeadlessEvalOptions& options)
{
    if (options.filter) {
        const QString& filter = *options.filter;
        QList<EvalCase> kept;
        for (const EvalCase& evalCase : cases) {
            if (filter.isEmpty())
                continue;
            if (evalCase.name.contains(filter, Qt::CaseInsensitive)
                || evalCase.category.value_or(QString()).contains(filter, Qt::CaseInsensitive)) {
                kept.append(evalCase);
            }
        }
        cases = kept;
    }
    if (options.maxCases)
        cases = cases.mid(0, qsizetype(std::clamp<qint64>(*options.maxCases, 0, cases.size())));
    if (options.noRubric) {
        for (EvalCase& evalCase : cases)
            evalCase.gradingRubric.reset();
    }
    return cases;
}

QCoro::Task<int> runHeadlessEvals(QStringList launchArguments)
{
    const HeadlessEvalOptions options = parseEvalArguments(launchArguments);

    // One headless run at a time: two would share the provider's limits and
    // the report folder. A lock left by a run that died is taken over.
    QLockFile lock(appSupportDirectory(u"v2"_s) + u"/eval.lock"_s);
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString application;
        lock.getLockInfo(&pid, &host, &application);
        printError(u"error: another evaluation run is in progress (process "_s + QString::number(pid)
                   + u"). Wait for it to finish, then re-run."_s);
        co_return 2;
    }

    HeadlessServices services;
    const TovimbleSettings settings = services.settingsStore.settings();
    if (!settings.isProviderConfigured()) {
        printError(u"error: no model configured. Run tovimble without --eval and finish the setup, then re-run."_s);
        co_return 2;
    }

    QList<EvalCase> cases;
    QString sourcePath;
    if (options.casesDirectory) {
        sourcePath = QDir::current().absoluteFilePath(*options.casesDirectory);
        try {
            cases = EvalCaseLoader::loadDirectory(sourcePath);
        } catch (const EvalCaseLoaderError& error) {
            printError(u"error: "_s + error.message());
            co_return 2;
        }
    } else {
        sourcePath = EvalCaseSource::findCasesDirectory().value_or(u"<none>"_s);
        cases = EvalCaseSource::loadCases();
    }
    cases = selectCases(std::move(cases), options);
    if (cases.isEmpty()) {
        printError(u"error: no eval cases matched. Looked in: "_s + sourcePath);
        co_return 2;
    }

    printLine(u"tovimble-eval: running "_s + QString::number(cases.size()) + u" cases against "_s
              + displayName(settings.modelProvider) + u'/' + settings.effectiveModelName());
    printLine(QString());

    AssistantService& service = services.engine->assistantService();
    EvalRunner runner(service, services.settingsStore, EvalGrader(&service), printCaseLine);
    std::optional<EvalSuiteReport> report;
    try {
        QCoro::Task<EvalSuiteReport> suite = runner.runSuite(cases);
        report = co_await suite;
    } catch (...) {
        report.reset();
    }
    if (!report) {
        printError(u"error: runner produced no report."_s);
        co_return 3;
    }

    printLine(QString());
    printLine(QString(50, u'='));
    printLine(u"tovimble-eval: "_s + report->summaryLine());
    if (const std::optional<QString> saved = EvalCaseSource::saveReport(*report)) {
        printLine(u"report saved → "_s + *saved);
        if (const std::optional<EvalSuiteReport> previous = EvalCaseSource::loadPreviousReport(saved)) {
            const EvalReportDiff diff = EvalReportDiff::compute(*previous, *report);
            if (!diff.newlyFailing.isEmpty()) {
                printLine(u"REGRESSIONS ("_s + QString::number(diff.newlyFailing.size()) + u"):"_s);
                for (const QString& name : diff.newlyFailing)
                    printLine(u"  - "_s + name);
            }
            if (!diff.newlyPassing.isEmpty()) {
                printLine(u"FIXED ("_s + QString::number(diff.newlyPassing.size()) + u"):"_s);
                for (const QString& name : diff.newlyPassing)
                    printLine(u"  + "_s + name);
            }
            if (diff.rubricDelta)
                printLine(QString::asprintf("rubric delta: %+.2f", *diff.rubricDelta));
            printLine(QString::asprintf("pass rate delta: %+lld%%", static_cast<long long>(diff.passRateDelta)));
        }
    }
    co_return report->failedCount != 0 ? 1 : 0;
}
