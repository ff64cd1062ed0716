/*
 * Holds the persona list and the optional active persona, and turns the active one into text for
 * the system prompt. Both setters compare first, store second and signal last, so a slot reads the
 * new value and an equal value causes no signal. The two are independent: replacing the list
 * leaves the active persona as it is, even if the new list lacks it.
 */
#include "assistant/PersonaManager.h"

#include "core/PromptQuoting.h"

using namespace Qt::Literals::StringLiterals;

PersonaManager::PersonaManager(QObject* parent) : QObject(parent), m_availablePersonas(ExpertPersona::builtIn()) {}

void PersonaManager::setActivePersona(std::optional<ExpertPersona> persona)
{
    if (persona == m_activePersona)
        return;
    m_activePersona = std::move(persona);
    emit activePersonaChanged();
}

void PersonaManager::setAvailablePersonas(QList<ExpertPersona> personas)
{
    if (personas == m_availablePersonas)
        return;
    m_availablePersonas = std::move(personas);
    emit availablePersonasChanged();
}

QString PersonaManager::promptBlock() const
{
    if (!m_activePersona)
        return QString();
    const ExpertPersona& persona = *m_activePersona;
    // Quoted, so no text of a persona can end its block or its name.
    QString block = u"\n<active_persona name=\""_s + PromptQuoting::quotedAttribute(persona.name) + u"\" domain=\""_s
                    + toString(persona.domain) + u"\">\n"_s + PromptQuoting::escapedMarkup(persona.systemPromptAdditions)
                    + u"\n\n"_s;
    // Without guardrails the heading is left out too, so the block never shows an empty list.
    if (!persona.guardrails.isEmpty()) {
        block += u"Guardrails:\n"_s;
        for (const QString& guardrail : persona.guardrails)
            block += u"- "_s + PromptQuoting::escapedMarkup(guardrail) + u'\n';
    }
    block += u"</active_persona>"_s;
    return block;
}
