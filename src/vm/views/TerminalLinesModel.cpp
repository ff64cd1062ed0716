/*
 * Shows the active session's lines as a list that stays in step with the app. The constructor
 * copies the lines, and both app signals lead to follow(), which compares that copy with the app's
 * current list and either patches rows through followScrollBack or resets the model. data() and
 * rowCount() read only the copy, so what a view reads agrees with the row changes it has been told
 * of.
 */
#include "vm/views/TerminalLinesModel.h"

#include "vm/terminal/ANSIParser.h"

using namespace Qt::Literals::StringLiterals;
using Kind = VMTerminalApp::TerminalLine::Kind;

TerminalLinesModel::TerminalLinesModel(VMTerminalApp* app, QObject* parent) : ScrollBackListModel(parent), m_app(app)
{
    if (!m_app)
        return;
    m_tab = m_app->activeSessionID();
    m_lines = m_app->activeSession().outputLines;
    connect(m_app, &VMTerminalApp::sessionsChanged, this, &TerminalLinesModel::follow);
    connect(m_app, &VMTerminalApp::activeSessionIDChanged, this, &TerminalLinesModel::follow);
}

int TerminalLinesModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_lines.size());
}

QVariant TerminalLinesModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const VMTerminalApp::TerminalLine& line = m_lines[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case TextRole:
        return line.text;
    case HtmlRole:
        // A typed less-than sign or ampersand must reach the view as text, not as markup, so input
        // is escaped.
        if (line.kind == Kind::input)
            return line.text.toHtmlEscaped();
        return u"<div style=\"white-space:pre-wrap\">"_s
               + ANSIParser::render(ANSIParser::parse(line.text), defaultColor(line.kind)) + u"</div>"_s;
    case KindRole:
        return int(line.kind);
    case TimeRole:
        return line.timestamp.toLocalTime().toString(u"HH:mm:ss"_s);
    default:
        return {};
    }
}

QHash<int, QByteArray> TerminalLinesModel::roleNames() const
{
    return {{TextRole, "text"}, {HtmlRole, "html"}, {KindRole, "kind"}, {TimeRole, "time"}};
}

QColor TerminalLinesModel::defaultColor(Kind kind)
{
    switch (kind) {
    case Kind::error:
        return QColor(255, 59, 48);
    case Kind::system:
        return QColor(255, 204, 0);
    case Kind::input:
        return QColor(52, 199, 89);
    case Kind::output:
        break;
    }
    return QColor::fromRgbF(1, 1, 1, 0.9f);
}

void TerminalLinesModel::follow()
{
    if (!m_app)
        return;
    const QList<VMTerminalApp::TerminalLine>& now = m_app->activeSession().outputLines;
    // Ids are compared only within the same tab. After a switch the copy holds another session's
    // lines, so patching is skipped.
    if (m_app->activeSessionID() == m_tab) {
        // A tab's lines only grow at the end and scroll away at the front.
        if (followScrollBack(m_lines, now, [](const auto& a, const auto& b) { return a.id == b.id; }))
            return;
    }
    // Another tab, or lines that changed otherwise: show them anew.
    beginResetModel();
    // The remembered tab changes together with the lines, or the next call would compare lines of
    // two tabs.
    m_tab = m_app->activeSessionID();
    m_lines = now;
    endResetModel();
}
