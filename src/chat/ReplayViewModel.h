#pragma once

#include "assistant/ReplaySnapshot.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

class MessageListModel;
Q_MOC_INCLUDE("chat/ChatListModels.h")
class ReplayStore;

// What the replay viewer shows of one recorded turn: one step per message
// of the conversation as the turn left it, the transcript up to the chosen
// step, the turn's context, its tool calls, and the export of its bundle.
// It never changes the recording; a re-run goes to whoever shows it.
class ReplayViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the chat view model")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(QString userMessage READ userMessage CONSTANT)
    Q_PROPERTY(int stepCount READ stepCount CONSTANT)
    Q_PROPERTY(int currentStep READ currentStep WRITE setCurrentStep NOTIFY currentStepChanged)
    Q_PROPERTY(QString stepCounter READ stepCounter NOTIFY currentStepChanged)
    Q_PROPERTY(QString stepLabel READ stepLabel NOTIFY currentStepChanged)
    Q_PROPERTY(MessageListModel* messages READ messages CONSTANT)
    // [{label, value}] in order: Persona, Agent, Tools, Tokens.
    Q_PROPERTY(QVariantList contextRows READ contextRows CONSTANT)
    // [{title, detail, isError}] per recorded call.
    Q_PROPERTY(QVariantList toolCalls READ toolCalls CONSTANT)
    Q_PROPERTY(QString soulContent READ soulContent CONSTANT)
    Q_PROPERTY(QString memoriesContent READ memoriesContent CONSTANT)
    Q_PROPERTY(QString note READ note CONSTANT)
    Q_PROPERTY(QString proposedFileName READ proposedFileName CONSTANT)
    Q_PROPERTY(bool exporting READ exporting NOTIFY exportChanged)
    Q_PROPERTY(QString exportError READ exportError NOTIFY exportChanged)
    Q_PROPERTY(QString exportSavedPath READ exportSavedPath NOTIFY exportChanged)

public:
    ReplayViewModel(ReplaySnapshot snapshot, std::shared_ptr<ReplayStore> store, QObject* parent = nullptr);
    ~ReplayViewModel() override;

    struct Step {
        QString label;
        qsizetype messageIndex = 0;
    };
    // One step per message, labelled by its role.
    static QList<Step> stepsOf(const Conversation& conversation);
    // Provider · model · date · duration · tool calls.
    static QString subtitleOf(const ReplaySnapshot& snapshot);

    const ReplaySnapshot& snapshot() const { return m_snapshot; }
    QString title() const;
    QString subtitle() const { return subtitleOf(m_snapshot); }
    QString userMessage() const { return m_snapshot.userMessage; }
    int stepCount() const { return int(m_steps.size()); }
    int currentStep() const { return m_currentStep; }
    // Clamped to the steps; shows the messages up to that step.
    void setCurrentStep(int step);
    QString stepCounter() const;
    QString stepLabel() const;
    MessageListModel* messages() const { return m_messages; }
    QVariantList contextRows() const;
    QVariantList toolCalls() const;
    QString soulContent() const { return m_snapshot.context.soulContent.value_or(QString()); }
    QString memoriesContent() const { return m_snapshot.context.memoriesContent.value_or(QString()); }
    QString note() const { return m_snapshot.note.value_or(QString()); }
    QString proposedFileName() const;
    bool exporting() const { return m_exporting; }
    QString exportError() const { return m_exportError; }
    QString exportSavedPath() const { return m_exportSavedPath; }

    // Asks the store for the bundle; exportReady when it has it, else
    // exportError.
    Q_INVOKABLE void prepareExport();
    // Writes the prepared bundle to the chosen file (off the GUI thread);
    // a file there is replaced only with `replace`, once the person said so.
    Q_INVOKABLE void writeExport(const QUrl& file, bool replace = false);
    Q_INVOKABLE void clearExportMessages();

signals:
    void currentStepChanged();
    void exportChanged();
    void exportReady();

private:
    void setExportState(bool exporting, QString error, QString savedPath);

    ReplaySnapshot m_snapshot;
    std::shared_ptr<ReplayStore> m_store;
    QList<Step> m_steps;
    int m_currentStep = 0;
    MessageListModel* m_messages;
    QByteArray m_bundle;
    bool m_exporting = false;
    QString m_exportError;
    QString m_exportSavedPath;
};
