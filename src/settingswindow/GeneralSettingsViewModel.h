/*
 * Exposes the general settings to QML through properties that share a single notify signal, so any
 * change in the settings makes the page read all non-constant ones again. Editable properties pair
 * a getter with a setter, the text properties are derived from the same record and have no setter,
 * and the option lists are constant. The object keeps no setting of its own, only a reference to
 * the store.
 */
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// Declared only, since a reference is all this header needs; the store's headers stay out of the
// files that include it.
struct TovimbleSettings;
class TovimbleSettingsStore;

// The settings window's General tab: who the assistant is and how much it
// does on its own. Every setter edits the store's live record at once;
// nothing is written until the store saves. Main thread only.
class GeneralSettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the settings window")
    Q_PROPERTY(QString assistantName READ assistantName WRITE setAssistantName NOTIFY changed)
    Q_PROPERTY(QString specialInstructions READ specialInstructions WRITE setSpecialInstructions NOTIFY changed)
    // Indices into the option lists, in declaration order of the cases.
    Q_PROPERTY(int automationMode READ automationMode WRITE setAutomationMode NOTIFY changed)
    Q_PROPERTY(int selfCritiqueMode READ selfCritiqueMode WRITE setSelfCritiqueMode NOTIFY changed)
    Q_PROPERTY(int maxCritiqueIterations READ maxCritiqueIterations WRITE setMaxCritiqueIterations NOTIFY changed)
    Q_PROPERTY(QString maxCritiqueIterationsLabel READ maxCritiqueIterationsLabel NOTIFY changed)
    Q_PROPERTY(double critiquePassThreshold READ critiquePassThreshold WRITE setCritiquePassThreshold NOTIFY changed)
    Q_PROPERTY(QString critiquePassThresholdText READ critiquePassThresholdText NOTIFY changed)
    Q_PROPERTY(double independenceSliderValue READ independenceSliderValue WRITE setIndependenceSliderValue NOTIFY changed)
    Q_PROPERTY(QString independenceName READ independenceName NOTIFY changed)
    Q_PROPERTY(QString independenceDescription READ independenceDescription NOTIFY changed)
    Q_PROPERTY(QString askRateText READ askRateText NOTIFY changed)
    Q_PROPERTY(QString suppressedText READ suppressedText NOTIFY changed)
    Q_PROPERTY(QString totalTurnsText READ totalTurnsText NOTIFY changed)
    Q_PROPERTY(int groundingMode READ groundingMode WRITE setGroundingMode NOTIFY changed)
    Q_PROPERTY(QString groundingDescription READ groundingDescription NOTIFY changed)
    // {label, description} per case.
    Q_PROPERTY(QVariantList automationOptions READ automationOptions CONSTANT)
    Q_PROPERTY(QVariantList selfCritiqueOptions READ selfCritiqueOptions CONSTANT)
    Q_PROPERTY(QVariantList groundingOptions READ groundingOptions CONSTANT)

public:
    // The store is held by reference and not owned, so it must outlive this object.
    explicit GeneralSettingsViewModel(TovimbleSettingsStore& store, QObject* parent = nullptr);

    QString assistantName() const;
    void setAssistantName(const QString& name);
    QString specialInstructions() const;
    void setSpecialInstructions(const QString& text);
    int automationMode() const;
    // Takes a position in automationOptions(); one outside the list changes nothing.
    void setAutomationMode(int index);
    int selfCritiqueMode() const;
    void setSelfCritiqueMode(int index);
    int maxCritiqueIterations() const;
    // Values outside 0 to 5 are clamped, not refused.
    void setMaxCritiqueIterations(int value);
    QString maxCritiqueIterationsLabel() const;
    double critiquePassThreshold() const;
    // Rounds to the nearest half within 0 to 10 and ignores NaN and infinities.
    void setCritiquePassThreshold(double value);
    QString critiquePassThresholdText() const;
    // A whole number, the level's position, given as double for the slider.
    double independenceSliderValue() const;
    void setIndependenceSliderValue(double value);
    QString independenceName() const;
    QString independenceDescription() const;
    // A percentage without decimals, or a dash until the first turn is counted.
    QString askRateText() const;
    QString suppressedText() const;
    QString totalTurnsText() const;
    int groundingMode() const;
    void setGroundingMode(int index);
    QString groundingDescription() const;

    // Static because the lists are built from fixed tables and depend on no setting. A row's
    // position is the index that the matching setter takes.
    static QVariantList automationOptions();
    static QVariantList selfCritiqueOptions();
    static QVariantList groundingOptions();

signals:
    // Does not say which setting changed, so a listener has to read again whatever it uses.
    void changed();

private:
    // Returns the store's record by reference; read from it at once instead of holding on to it
    // across an edit.
    const TovimbleSettings& settings() const;

    TovimbleSettingsStore& m_store;
};
