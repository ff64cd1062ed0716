#pragma once

#include "core/ScrollBackListModel.h"
#include "vm/terminal/VMTerminalApp.h"

#include <QColor>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

// The active terminal tab's lines for a view, updated by row as lines
// arrive or scroll away. Output, error and system lines carry their ANSI
// colours as rich text, with their spaces and line breaks kept; input
// lines are shown as typed. Each line's time is local "HH:mm:ss".
class TerminalLinesModel : public ScrollBackListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built with the terminal app")

public:
    enum Role { TextRole = Qt::UserRole + 1, HtmlRole, KindRole, TimeRole };

    explicit TerminalLinesModel(VMTerminalApp* app, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The colour of a line kind where its text sets none.
    static QColor defaultColor(VMTerminalApp::TerminalLine::Kind kind);

private:
    void follow();

    QPointer<VMTerminalApp> m_app;
    QUuid m_tab;
    QList<VMTerminalApp::TerminalLine> m_lines;
};
