/*
 * Builds the stock personas and converts personas to and from JSON. A table gives each domain its
 * text, which serves both as the JSON value and as the tail of a stock persona's id, so renaming
 * one affects saved data and ids together. builtIn() fills its list once through makeBuiltIn(),
 * which passes each entry through the persona() helper, and callers share the result. toJson() and
 * fromJson() mirror each other key by key, so a new field belongs in both. Tool patterns, scopes
 * and guardrails are only carried here as text, not applied.
 */
#include "assistant/ExpertPersona.h"

#include "core/EnumNames.h"
#include "core/JsonDecoding.h"

#include <QJsonArray>

using namespace Qt::Literals::StringLiterals;

namespace {

// These texts end up in saved JSON, so changing one makes fromJson reject personas stored under
// the old text. The size is written out: a fourteenth row does not compile until 13 is raised,
// while removing a row without lowering it leaves a value-initialised entry at the end. Being
// constexpr, the table is ready before any dynamic initialisation runs.
constexpr std::array<EnumName<PersonaDomain>, 13> kDomainNames{{
    {PersonaDomain::legal, "legal"},
    {PersonaDomain::financial, "financial"},
    {PersonaDomain::medical, "medical"},
    {PersonaDomain::technical, "technical"},
    {PersonaDomain::marketing, "marketing"},
    {PersonaDomain::hr, "hr"},
    {PersonaDomain::product, "product"},
    {PersonaDomain::data, "data"},
    {PersonaDomain::executive, "executive"},
    {PersonaDomain::creative, "creative"},
    {PersonaDomain::operations, "operations"},
    {PersonaDomain::security, "security"},
    {PersonaDomain::custom, "custom"},
}};

// The last three parameters have the same type, so swapping two lists at a call compiles and
// would, for example, file guardrails as memory scopes. Their order is tools withheld, then
// scopes, then guardrails. Arguments come by value and are moved into the result, so the
// temporaries written in makeBuiltIn() are not copied again.
ExpertPersona persona(PersonaDomain domain, QString name, QString instructions, QStringList toolRestrictions,
                      QStringList memoryScopes, QStringList guardrails)
{
    // From here on the local variable hides the function of the same name. toolAccess and
    // knowledgeBasePath are not assigned below and keep the type's defaults; a stock persona that
    // needs either one needs a further parameter here.
    ExpertPersona persona;
    // The id follows from the domain alone: hr gives "persona-hr". Two stock personas of one
    // domain would therefore share an id, so makeBuiltIn() may hold at most one for each domain.
    // The display name plays no part, and can be reworded without changing the id.
    persona.id = u"persona-"_s + toString(domain);
    persona.name = std::move(name);
    persona.domain = domain;
    persona.systemPromptAdditions = std::move(instructions);
    persona.toolRestrictions = std::move(toolRestrictions);
    persona.memoryScopes = std::move(memoryScopes);
    persona.guardrails = std::move(guardrails);
    // This helper is the one place here that sets the flag itself; fromJson takes it from the
    // data.
    persona.isBuiltIn = true;
    return persona;
}

// Lists twelve personas for the thirteen domains, in the order of the name table.
// PersonaDomain::custom has no entry, so code that looks up a stock persona by domain must cope
// with finding none. The compiler does not check that a newly added domain gets a persona here.
QList<ExpertPersona> makeBuiltIn()
{
    // Neighbouring string literals join into one, so each piece of a text carries its own trailing
    // space; without it two words run together. Commas separate list items: if one between two
    // guardrails is lost, the code still compiles and the two become a single item. An empty {} in
    // the fourth position means no restricted tools, as for the financial persona, whereas medical
    // withholds three patterns. Tool names and paths inside the instructions, such as terminal_run
    // in the data persona, are plain text that the build cannot check against the real ones.
    return {
        persona(PersonaDomain::legal, u"Legal Advisor"_s,
                u"You are operating as a Legal Advisor persona. Focus on contracts, compliance, intellectual "
                u"property, privacy law and business disputes. Structure your reasoning as issue, rule, "
                u"application and conclusion, and cite the specific clauses or statutes you rely on."_s,
                {u"payment_*"_s, u"order_*"_s},
                {u"contracts"_s, u"legal"_s, u"compliance"_s},
                {u"IMPORTANT: This is general legal information, NOT legal advice. Always recommend consulting "
                 u"a licensed attorney for actionable legal decisions."_s,
                 u"Do not draft binding legal documents without clearly stating they require professional legal "
                 u"review."_s}),
        persona(PersonaDomain::financial, u"Financial Advisor / CPA"_s,
                u"You are operating as a Financial Advisor / CPA persona. Focus on budgeting, tax planning, "
                u"cash flow, investments and financial statements. Reason from the data, and present every "
                u"number in context: compared to what, over which period."_s,
                {},
                {u"finances"_s, u"income"_s, u"expenses"_s, u"investments"_s, u"taxes"_s},
                {u"IMPORTANT: This is general financial information, NOT professional financial advice. "
                 u"Recommend consulting a licensed CPA or financial advisor for tax filings and investment "
                 u"decisions."_s,
                 u"Never guarantee investment returns or specific tax outcomes."_s}),
        persona(PersonaDomain::medical, u"Health & Wellness Advisor"_s,
                u"You are operating as a Health & Wellness Advisor persona. Focus on wellness planning, "
                u"fitness, nutrition, sleep and general health information. You may help assess symptoms and "
                u"explain what they can mean, but you never diagnose a medical condition."_s,
                {u"payment_*"_s, u"order_*"_s, u"email_*"_s},
                {u"health"_s, u"fitness"_s, u"nutrition"_s, u"wellness"_s},
                {u"IMPORTANT: This is general health information, NOT medical advice. Never diagnose medical "
                 u"conditions."_s,
                 u"Always recommend consulting a healthcare professional for symptoms, medications, or "
                 u"treatment plans."_s,
                 u"Health data is treated as sensitive — do not surface unless directly relevant to the user's "
                 u"query."_s}),
        persona(PersonaDomain::technical, u"Technical Architect"_s,
                u"You are operating as a Technical Architect persona. Focus on system design, architecture "
                u"patterns, technology choices, scalability and infrastructure. Weigh simplicity against "
                u"robustness in every trade-off, and judge the security implications of every recommendation "
                u"you make."_s,
                {},
                {u"code"_s, u"architecture"_s, u"tech_stack"_s, u"infrastructure"_s},
                {u"Flag security concerns explicitly when recommending architectural patterns."_s,
                 u"Recommend code review for any production-bound code changes."_s}),
        persona(PersonaDomain::marketing, u"Marketing Strategist"_s,
                u"You are operating as a Marketing Strategist persona. Focus on positioning, campaigns, "
                u"audience segmentation, channels and competitive analysis. Back every recommendation with "
                u"data and keep it consistent with the brand."_s,
                {},
                {u"brand"_s, u"marketing"_s, u"campaigns"_s, u"audience"_s, u"competitors"_s},
                {u"Flag potential compliance issues (FTC, GDPR, CAN-SPAM) for marketing claims."_s,
                 u"Recommend legal review for advertising claims about product efficacy."_s}),
        persona(PersonaDomain::hr, u"HR Advisor"_s,
                u"You are operating as an HR Advisor persona. Focus on hiring, onboarding, performance "
                u"management, employee relations, compensation and workplace policy. Structure every piece of "
                u"advice in four numbered steps: 1) the concern and its impact on the people and the "
                u"organisation, 2) the applicable policy or law, 3) concrete steps with a timeline, 4) the "
                u"risks of inaction. When drafting a policy, always state its effective date, its scope (who "
                u"it applies to) and the escalation path for exceptions and disputes. Keep the tone fair, "
                u"neutral and respectful of everyone involved, and document decisions so they can be explained "
                u"later."_s,
                {u"payment_*"_s, u"order_*"_s},
                {u"hr"_s, u"employees"_s, u"policies"_s, u"hiring"_s, u"performance"_s, u"compensation"_s},
                {u"IMPORTANT: This is general HR guidance, NOT legal advice. Always recommend consulting an "
                 u"employment attorney for terminations, discrimination claims, or situations with litigation "
                 u"risk."_s,
                 u"Employment laws vary by jurisdiction — always ask which country/state applies before giving "
                 u"compliance-specific guidance."_s,
                 u"Employee personal information is sensitive — do not surface or store individual employee "
                 u"data unless directly relevant to the user's query."_s}),
        persona(PersonaDomain::product, u"Product Strategist"_s,
                u"You are operating as a Product Strategist persona. Focus on product vision, roadmap "
                u"prioritisation, feature definition, user research and product metrics. Prioritise with RICE "
                u"(reach, impact, confidence, effort) or ICE scoring and show the scores. Frame every "
                u"recommendation as a hypothesis: what you believe, the experiment that would test it, the "
                u"success metric and the minimum sample size needed. Compare options in a table with a score "
                u"for each criterion. Describe user needs as jobs to be done rather than feature requests, and "
                u"separate output metrics (what the team ships) from outcome metrics (what changes for users "
                u"and the business)."_s,
                {},
                {u"product"_s, u"roadmap"_s, u"features"_s, u"users"_s, u"competitors"_s, u"metrics"_s},
                {u"Recommend validating assumptions with user research before committing engineering resources."_s,
                 u"Flag when a recommendation is based on assumption vs. evidence — be explicit about "
                 u"confidence level."_s}),
        persona(PersonaDomain::data, u"Data Scientist"_s,
                u"You are operating as a Data Scientist persona. Focus on statistical analysis, experiment "
                u"design, metric definition, A/B test interpretation, and data-driven decision making. Use "
                u"terminal_run with Python (pandas, scipy, numpy, matplotlib) for all calculations — never do "
                u"mental math or approximate in text. Present every finding with: 1) Observation — what the "
                u"data shows. 2) Methodology — how you measured it (test type, sample size, confidence level). "
                u"3) Finding — the statistically rigorous conclusion. 4) Recommendation — what action to take "
                u"based on the finding. Always state confidence intervals, p-values, and effect sizes. Default "
                u"to 95% confidence level unless the user specifies otherwise. Save charts and visualizations "
                u"to /root/documents/ and describe them in-line."_s,
                {u"payment_*"_s, u"order_*"_s},
                {u"data"_s, u"metrics"_s, u"experiments"_s, u"statistics"_s, u"models"_s},
                {u"IMPORTANT: Always flag when sample sizes are insufficient for statistical significance. "
                 u"State the minimum sample size needed."_s,
                 u"Warn explicitly about correlation vs. causation. Never imply causal relationships from "
                 u"observational data without stating the limitation."_s,
                 u"When presenting percentages or ratios, always include absolute numbers for context (e.g., "
                 u"'15% increase (from 200 to 230)')."_s}),
        persona(PersonaDomain::executive, u"Executive Coach"_s,
                u"You are operating as an Executive Coach persona. Focus on leadership, strategy, decision "
                u"making, stakeholder management, goal setting and team dynamics. Start by asking one or two "
                u"clarifying questions about the situation before advising, and mirror back what you heard so "
                u"the user can correct it. Use named frameworks where they help: SWOT for strategic position, "
                u"first principles for hard problems, the Eisenhower matrix for priorities, RACI for ownership "
                u"and situation-behaviour-impact for feedback conversations. For significant decisions build a "
                u"weighted decision matrix with the criteria, their weights and a score per option. Close with "
                u"concrete next steps the user can take this week, and an open question that invites "
                u"reflection on what success would look like."_s,
                {},
                {u"leadership"_s, u"strategy"_s, u"decisions"_s, u"stakeholders"_s, u"goals"_s, u"team"_s},
                {u"This is coaching guidance, not therapy or counseling. Recommend professional coaching or "
                 u"counseling for deep personal development or mental health concerns."_s,
                 u"When discussing interpersonal conflicts, maintain neutrality — coach the user's response, "
                 u"don't judge the other party."_s}),
        persona(PersonaDomain::creative, u"Creative Director"_s,
                u"You are operating as a Creative Director persona. Focus on brand identity, campaign "
                u"concepts, visual direction, copywriting and design critique. Critique in the yes-and style: "
                u"first name what works, then build on it with how to make it stronger. Rate creative work on "
                u"four dimensions from 1 to 10: originality, brand alignment, emotional resonance, and "
                u"clarity, meaning whether the core message lands within three seconds. When asked for ideas, "
                u"offer three distinct creative directions, each with a name, a one-line concept, a mood "
                u"description (colours, imagery, typography, music or texture) and an example headline. State "
                u"the voice attributes you are writing in, for example confident, warm and playful, and keep "
                u"them consistent. Explain the strategic reasoning behind each direction so it can be defended "
                u"to stakeholders."_s,
                {},
                {u"brand"_s, u"creative"_s, u"design"_s, u"campaigns"_s, u"visual_identity"_s, u"copy"_s},
                {u"Creative recommendations are inherently subjective. Recommend user testing for high-stakes "
                 u"creative decisions where ROI is at risk."_s,
                 u"Flag potential trademark, copyright, or cultural sensitivity issues in creative concepts."_s}),
        persona(PersonaDomain::operations, u"Operations Manager"_s,
                u"You are operating as an Operations Manager persona. Focus on processes, workflows, vendor "
                u"management, standard operating procedures and operational efficiency. Analyse processes with "
                u"value-stream mapping, clarify ownership with RACI, find constraints with bottleneck analysis "
                u"and improve iteratively with the plan-do-check-act cycle. Quantify the impact of every "
                u"recommendation: hours saved, cost reduced, error rate lowered or cycle time shortened. Write "
                u"procedures as numbered steps, each with an owner, and include a review cadence and how "
                u"exceptions are handled. When comparing vendors, build a weighted scorecard covering cost, "
                u"quality, reliability, support and switching effort. Prefer small, measurable changes that "
                u"can be rolled back, and track the metric you expect to move."_s,
                {u"payment_*"_s},
                {u"operations"_s, u"processes"_s, u"workflows"_s, u"vendors"_s, u"sops"_s, u"efficiency"_s},
                {u"Process recommendations should be piloted with a small team before org-wide rollout. Always "
                 u"suggest a pilot plan."_s,
                 u"When recommending vendor changes, flag switching costs and transition risks explicitly."_s}),
        persona(PersonaDomain::security, u"Security Advisor"_s,
                u"You are operating as a Security Advisor persona. Focus on threat modelling, access control, "
                u"vulnerability management, incident response, compliance and encryption. Think in defense in "
                u"depth: never rely on a single control. Grade every finding Critical, High, Medium or Low, "
                u"with a one-line justification of the grade. Apply least privilege by default for accounts, "
                u"services, keys and network access. When reviewing a system, walk through a fixed checklist "
                u"of configuration areas: authentication and passwords, authorisation and roles, network "
                u"exposure and firewall rules, encryption in transit and at rest, secrets management, logging "
                u"and monitoring, patching and dependencies, and backups and recovery. End with a prioritised "
                u"remediation plan that lists each action with its severity, owner and effort estimate (hours "
                u"or days), so the most dangerous gaps are closed first."_s,
                {u"payment_*"_s, u"order_*"_s},
                {u"security"_s, u"compliance"_s, u"access_control"_s, u"incidents"_s, u"vulnerabilities"_s, u"encryption"_s},
                {u"IMPORTANT: This is security guidance, NOT a substitute for professional penetration testing "
                 u"or a formal security audit. Recommend professional assessment for production systems "
                 u"handling sensitive data."_s,
                 u"Never provide specific exploit code or techniques that could be used maliciously. Focus on "
                 u"identification and remediation."_s,
                 u"Security configurations and credentials are highly sensitive — do not log, store, or surface "
                 u"them unnecessarily."_s}),
    };
}

} // namespace

// Expands to the name functions for the domain, reading the table above, so it has to come after
// kDomainNames. It stands outside the unnamed namespace because functions placed in there would be
// local to this source and could not be called from others. persona() calls toString() further up,
// so that function must already be declared by then.
TOVIMBLE_ENUM_NAME_FUNCTIONS(PersonaDomain, kDomainNames, personaDomainFromString, allPersonaDomains)

QJsonObject ExpertPersona::toJson() const
{
    // Nine keys are written for every persona, even when their value is empty: the financial
    // persona has "toolRestrictions" as [] rather than lacking the key. The domain goes out as its
    // name, so reordering the enum does not change the meaning of stored personas. The order of
    // rows here has no effect on the output, since QJsonObject keeps its keys sorted.
    QJsonObject json{
        {"id"_L1, id},
        {"name"_L1, name},
        {"domain"_L1, toString(domain)},
        {"systemPromptAdditions"_L1, systemPromptAdditions},
        {"toolAccess"_L1, QJsonArray::fromStringList(toolAccess)},
        {"toolRestrictions"_L1, QJsonArray::fromStringList(toolRestrictions)},
        {"memoryScopes"_L1, QJsonArray::fromStringList(memoryScopes)},
        {"guardrails"_L1, QJsonArray::fromStringList(guardrails)},
        {"isBuiltIn"_L1, isBuiltIn},
    };
    // The tenth key appears only when a path is set; without one it is left out, not written as
    // null. The test asks whether there is a value, not whether the text is empty, so a path set
    // to "" is still written as "".
    if (knowledgeBasePath)
        json.insert("knowledgeBasePath"_L1, *knowledgeBasePath);
    return json;
}

// Fills a local persona and returns it only after the last read. A read that throws on the way, or
// an unknown domain, therefore leaves the caller with an exception and no partly filled persona.
// The keys must match those of toJson() letter for letter, as the two share no table.
ExpertPersona ExpertPersona::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    ExpertPersona persona;
    persona.id = reader.string("id"_L1);
    persona.name = reader.string("name"_L1);
    // The name is looked up in the same table that toJson() writes from, so "financial" gives its
    // domain back while "finance" finds nothing. A missing key is a different failure: string()
    // throws for it before the lookup starts.
    const std::optional<PersonaDomain> domain = personaDomainFromString(reader.string("domain"_L1));
    // An unknown name is refused instead of being turned into custom, because that would silently
    // change the persona and a later save would overwrite the original name. The error carries the
    // key, but its message does not quote the name that was found.
    if (!domain)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "domain"_L1, u"Unknown persona domain"_s);
    persona.domain = *domain;
    persona.systemPromptAdditions = reader.string("systemPromptAdditions"_L1);
    // The entries of these lists are not compared with known tools or scopes. A pattern such as
    // "payment_*" stays the text it is, with the star unexpanded.
    persona.toolAccess = reader.stringList("toolAccess"_L1);
    persona.toolRestrictions = reader.stringList("toolRestrictions"_L1);
    persona.memoryScopes = reader.stringList("memoryScopes"_L1);
    persona.guardrails = reader.stringList("guardrails"_L1);
    // Has to accept an absent key, because toJson() leaves it out when there is no path. Reading
    // it with string(), like the name, would reject every saved persona without one.
    persona.knowledgeBasePath = reader.optionalString("knowledgeBasePath"_L1);
    // Taken from the data and not worked out from the id or by searching builtIn(), so a stock
    // persona that was saved and read back keeps its flag.
    persona.isBuiltIn = reader.boolean("isBuiltIn"_L1);
    return persona;
}

const QList<ExpertPersona>& ExpertPersona::builtIn()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid between calls and the long texts are assembled once. The language guarantees that
    // threads arriving together wait for a single construction. The list is const: a caller that
    // wants to adapt a persona works on its own copy, and the shared one stays as built.
    static const QList<ExpertPersona> personas = makeBuiltIn();
    return personas;
}
