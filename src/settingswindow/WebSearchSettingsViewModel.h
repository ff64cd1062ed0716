#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class KeychainHelper;

// The web search rows of the Tools tab: a key field per search service
// (Brave, Tavily, Serper), each key kept in the keyring as "api_key_" and
// the service's name. Web search uses the first service with a key, in
// that order, and reads DuckDuckGo without one. The stored keys are read
// on a worker when the rows first show; "Done" stores the keys that were
// edited and deletes the ones that were cleared. Main thread only; the
// keychain must outlive a read in flight (the app's shared one does).
class WebSearchSettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the settings window")
    // {id, name} per keyed service, in the order web search tries them.
    Q_PROPERTY(QVariantList services READ services CONSTANT)
    // The key field of each service, by id.
    Q_PROPERTY(QVariantMap keys READ keys NOTIFY keysChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY keysChanged)
    // The service searches go to with the keys as they stand.
    Q_PROPERTY(QString activeServiceText READ activeServiceText NOTIFY keysChanged)

public:
    explicit WebSearchSettingsViewModel(const KeychainHelper& keychain, QObject* parent = nullptr);

    static QVariantList services();
    QVariantMap keys() const;
    bool isLoading() const { return m_loading; }
    QString activeServiceText() const;

    // Reads the stored keys, once.
    Q_INVOKABLE void loadKeys();
    Q_INVOKABLE void setKey(const QString& serviceID, const QString& key);
    // Stores the edited keys and deletes the cleared ones. Returns an
    // empty text, or what failed (every key is still tried).
    QString save();

signals:
    void keysChanged();

private:
    const KeychainHelper& m_keychain;
    QHash<QString, QString> m_keys;
    QHash<QString, QString> m_storedKeys;
    bool m_loading = false;
    bool m_loadStarted = false;
};
