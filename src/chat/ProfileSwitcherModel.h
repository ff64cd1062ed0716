#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class TovimbleSettingsStore;
Q_MOC_INCLUDE("settings/TovimbleSettingsStore.h")

// What the sidebar's profile switcher shows: the active profile's name,
// colour and initial (the assistant's name on gold when no listed profile
// is active), the configured provider's label, and every saved profile.
// Choosing one activates it through the settings store. Main thread only.
class ProfileSwitcherModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(TovimbleSettingsStore* settingsStore READ settingsStore WRITE setSettingsStore NOTIFY changed)
    Q_PROPERTY(QString activeName READ activeName NOTIFY changed)
    Q_PROPERTY(QString activeColorHex READ activeColorHex NOTIFY changed)
    Q_PROPERTY(QString activeInitial READ activeInitial NOTIFY changed)
    Q_PROPERTY(QString providerLabel READ providerLabel NOTIFY changed)
    // One map per saved profile, in stored order: id, name, colorHex,
    // initial, isSelected.
    Q_PROPERTY(QVariantList profiles READ profiles NOTIFY changed)

public:
    explicit ProfileSwitcherModel(QObject* parent = nullptr);

    TovimbleSettingsStore* settingsStore() const { return m_store; }
    void setSettingsStore(TovimbleSettingsStore* store);

    QString activeName() const;
    QString activeColorHex() const;
    QString activeInitial() const { return initialOf(activeName()); }
    QString providerLabel() const;
    QVariantList profiles() const;

    // Activates the listed profile of that id (again, when it is the active one).
    Q_INVOKABLE void select(const QString& profileID);

    // The first character, upper-cased; empty for an empty name.
    static QString initialOf(const QString& name);

signals:
    void changed();

private:
    QPointer<TovimbleSettingsStore> m_store;
};
