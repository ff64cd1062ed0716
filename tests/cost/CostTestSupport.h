#pragma once

#include "cost/CostGovernorService.h"

#include "../tools/RouterTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTemporaryDir>

#include <memory>

// A cost governor over a throwaway "v2" folder, with settings for its caps
// and a clock the test moves.
struct GovernorFixture {
    GovernorFixture() : now(QDate(2026, 12, 13).startOfDay().addSecs(12 * 3600)) { open(); }

    // Builds the governor afresh over the same files, as a restart does.
    void open()
    {
        governor.reset();
        governor = std::make_unique<CostGovernorService>(&settings.store, folder.path(), nullptr);
        governor->setClock([this] { return now; });
    }

    void caps(double conversation, double daily, double monthly, BudgetExceededAction action)
    {
        settings.store.editSettings([&](TovimbleSettings& s) {
            s.perConversationBudgetUSD = conversation;
            s.dailyBudgetUSD = daily;
            s.monthlyBudgetUSD = monthly;
            s.onBudgetExceeded = action;
        });
    }

    // One call of `cost` dollars charged to `conversation`, its save landed.
    CostLedgerEntry spend(double cost, std::optional<QUuid> conversation = std::nullopt,
                          const QString& provider = QStringLiteral("openAI"),
                          const QString& model = QStringLiteral("gpt-4o"))
    {
        CostLedgerEntry entry;
        entry.conversationID = conversation;
        entry.provider = provider;
        entry.model = model;
        entry.inputTokens = 100;
        entry.outputTokens = 20;
        entry.costUSD = cost;
        governor->record(entry);
        governor->flushSaves();
        return governor->ledger().last();
    }

    // Writes a ledger of `count` calls of `cost` dollars each, at the
    // fixture's time, charged to `conversation`; open() reads it.
    void writeLedger(qsizetype count, double cost, const QUuid& conversation)
    {
        CostLedgerEntry entry;
        entry.conversationID = conversation;
        entry.provider = QStringLiteral("openAI");
        entry.model = QStringLiteral("gpt-4o");
        entry.timestamp = now.toUTC();
        entry.costUSD = cost;
        QJsonArray array;
        for (qsizetype i = 0; i < count; ++i) {
            entry.id = QUuid::createUuid();
            array.append(entry.toJson());
        }
        QFile out(file(QStringLiteral("cost_ledger.json")));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(QJsonDocument(array).toJson(QJsonDocument::Compact));
    }

    QString file(const QString& name) const { return QDir(folder.path()).filePath(name); }

    QTemporaryDir folder;
    TestSettings settings;
    QDateTime now;
    std::unique_ptr<CostGovernorService> governor;
};
