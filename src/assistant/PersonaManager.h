#pragma once

#include "assistant/ExpertPersona.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

// The expert personas on offer and the one the assistant currently speaks
// as, rendered as a block of the system prompt. Nothing selects a persona
// yet, so the active one stays empty unless a caller sets it. In memory
// only: every start begins with the built-in list and no active persona.
// Main thread.
class PersonaManager : public QObject {
    Q_OBJECT

public:
    explicit PersonaManager(QObject* parent = nullptr);

    const std::optional<ExpertPersona>& activePersona() const { return m_activePersona; }
    void setActivePersona(std::optional<ExpertPersona> persona);
    const QList<ExpertPersona>& availablePersonas() const { return m_availablePersonas; }
    void setAvailablePersonas(QList<ExpertPersona> personas);

    // The active persona's block of the system prompt; empty without one.
    QString promptBlock() const;

signals:
    void activePersonaChanged();
    void availablePersonasChanged();

private:
    std::optional<ExpertPersona> m_activePersona;
    QList<ExpertPersona> m_availablePersonas;
};
