#pragma once

#include "hostcontrol/AtspiElement.h"
#include "hostcontrol/HostControlRecords.h"
#include "hostcontrol/HostScriptVetting.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class DesktopEntryIndex;
class TovimbleSettingsStore;
class X11Desktop;

// The one road from the agent to the person's desktop apps: the approvals
// (desktop-file ids, and "applescript"), kept in the settings; the running
// apps and their windows; reading a window's accessible tree (AT-SPI);
// pressing, clicking and typing (AT-SPI actions, XTest); the script check;
// opening web addresses and files. It announces the window it acts on
// (activity), for the on-screen border. Approval is tested by the tools,
// and again by typing right before the keys go out. Never acts on this
// app's own windows. X11 only. Main thread.
class HostControlService : public QObject {
    Q_OBJECT

public:
    using Opener = std::function<bool(const QUrl&)>;

    explicit HostControlService(TovimbleSettingsStore* settingsStore, QObject* parent = nullptr);
    ~HostControlService() override;

    // Approvals.
    const QSet<QString>& allowedBundleIDs() const { return m_allowed; }
    const QSet<QString>& persistentAllowedBundleIDs() const { return m_persistent; }
    void setAllowedBundleIDs(QSet<QString> ids);
    void setPersistentAllowedBundleIDs(QSet<QString> ids);
    bool isApproved(const QString& bundleID) const;
    // Into both sets, then saved.
    void approve(const QString& bundleID);
    // Out of both sets, then saved.
    void revoke(const QString& bundleID);
    void revokeAll();
    // Writes the persistent set, sorted, into the settings and saves them.
    void persistAllowlist();

    // The window the agent acts on now, if any.
    const std::optional<HostWindow>& activeTouch() const { return m_activeTouch; }

    // Why host control cannot work here (no X11 session), or nothing.
    std::optional<QString> unavailableReason() const;
    // Whether the accessibility bus answers.
    bool accessibilityReachable() const;
    // How many apps the accessibility bus lists now (readable by the agent).
    int accessibleApplicationCount() const;

    // Apps with a window on screen that have a desktop-file id, sorted by
    // lower-cased name; this app left out.
    QList<HostApp> runningApps() const;
    // The desktop-file id of the app of a process, when it has a window.
    std::optional<QString> bundleIDForProcess(qint32 pid) const;
    // The id of the first running app whose name matches, in any case.
    std::optional<QString> bundleIDForName(const QString& name) const;
    // The desktop file's name for an id; the id itself without one.
    QString displayName(const QString& bundleID) const;
    QString iconName(const QString& bundleID) const;

    // Reading. Throw HostControlError.
    QList<HostWindow> listWindows(const std::optional<QString>& bundleID);
    QList<HostAXNode> readWindowTree(const QString& windowID);
    // The window with the keyboard focus, as "<pid>:focused".
    std::optional<HostWindow> frontmostApp() const;

    // Acting. Throw HostControlError.
    // Presses the element (its accessible action), or clicks the middle of
    // it when it has none and the point shows a window of the same app.
    void click(const QString& windowID, const QString& path);
    // Types into the focused window, only when it belongs to an approved
    // app; checked right before the keys go out.
    void type(const QString& text);

    // Vets the script; nothing runs on this system, so it always throws
    // (the refusal, or that scripts are not available).
    void runAppleScript(const QString& script);
    static HostScriptVetting appleScriptViolations(const QString& script);
    static QString blockedScriptMessage(const QList<HostScriptViolation>& violations);

    void openURL(const QString& text);
    void openFile(const QString& path);

    // Who opens addresses and files (the desktop's default handler unless
    // set), and the folders the open check uses.
    void setOpener(Opener opener) { m_opener = std::move(opener); }
    void setHomeFolder(QString home) { m_home = std::move(home); }

    // "<pid>:<index>" read as its two numbers; none for any other form.
    static std::optional<std::pair<qint32, int>> parseWindowID(const QString& windowID);

    // Sends a window, or nothing, to the activity border.
    void announce(const std::optional<HostWindow>& window);
    // For following a window on screen: the top-level window of the display
    // that shows it (of its process, the one its frame overlaps most), and
    // where that is now (none once it is gone or hidden). None without an
    // X11 desktop.
    std::optional<quint64> topLevelWindowOf(const HostWindow& window) const;
    std::optional<HostRect> topLevelFrame(quint64 topLevel) const;

    static constexpr int kTreeRowLimit = 400;
    static constexpr int kTreeDepthLimit = 12;

signals:
    void allowlistsChanged();
    void activeTouchChanged();
    // A window the agent starts acting on, or nothing when it stops.
    void activity(const std::optional<HostWindow>& window);

private:
    struct ResolvedWindow {
        AtspiElement element;
        HostWindow descriptor;
    };
    struct RunningClient {
        HostApp app;
        QString desktopID;
    };

    X11Desktop* desktop() const;
    // Throws when there is no X11 session or no accessibility bus.
    void checkAccess() const;
    QList<RunningClient> runningClients() const;
    ResolvedWindow resolveWindow(const QString& windowID) const;
    void dumpNode(const AtspiElement& element, qint64 depth, const QString& path, QList<HostAXNode>& rows,
                  qint64 deadline) const;
    AtspiElement elementAtPath(const AtspiElement& window, const QString& path) const;
    void performClick(const ResolvedWindow& window, const QString& path);
    QString appNameOf(qint32 pid) const;

    QPointer<TovimbleSettingsStore> m_settingsStore;
    QSet<QString> m_allowed;
    QSet<QString> m_persistent;
    std::optional<HostWindow> m_activeTouch;
    Opener m_opener;
    QString m_home;
    mutable std::unique_ptr<X11Desktop> m_desktop;
    mutable std::optional<QString> m_desktopProblem;
};

// The element's action that presses it, by preference; -1 for none.
int pressActionIndex(const QStringList& actionNames);
