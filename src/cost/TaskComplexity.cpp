/*
 * Sorts a request into a size class by looking for fixed phrases in its text, and converts the
 * classes to and from names. classifyTaskComplexity() walks the keyword groups in order and
 * returns at the first hit; the autonomous flag and the word count matter only when no phrase is
 * found. The stored names and the shown names are separate lists, so a new class needs an entry in
 * both.
 */
#include "cost/TaskComplexity.h"

#include "core/EnumNames.h"

#include <QRegularExpression>

#include <vector>

namespace {

// The array size is fixed at 8, as is the one allTaskComplexities() returns in the header, so a
// new class changes both.
constexpr std::array<EnumName<TaskComplexity>, 8> kComplexityNames{{
    {TaskComplexity::trivial, "trivial"},
    {TaskComplexity::easy, "easy"},
    {TaskComplexity::medium, "medium"},
    {TaskComplexity::hard, "hard"},
    {TaskComplexity::complex, "complex"},
    {TaskComplexity::project, "project"},
    {TaskComplexity::research, "research"},
    {TaskComplexity::devops, "devops"},
}};

struct KeywordGroup {
    TaskComplexity complexity;
    std::vector<const char*> keywords;
};

// Searched in this order; a keyword matches anywhere in the lower-cased text.
const KeywordGroup kGroups[] = {
    {TaskComplexity::devops,
     {"ci/cd", "ci / cd", "cicd", "github actions", "gitlab ci", "circleci", "jenkins", "pipeline", "dockerfile",
      "docker compose", "docker-compose", "kubernetes", "k8s", "helm chart", "terraform", "ansible", "deploy to",
      "deploy ", "deployment", "infrastructure as code", "iac"}},
    {TaskComplexity::research,
     {"deep research", "deep dive", "literature review", "compare ", "comparison of", "survey of", "investigate",
      "research the", "10+ pages", "ten pages", "long-form", "long form", "white paper", "whitepaper"}},
    {TaskComplexity::project,
     {"full-stack", "full stack", "fullstack", "build an app", "build a app", "build a full", "create an app",
      "create a app", "migrate ", "migration", "rewrite the codebase", "rewrite the project", "agent workflow",
      "from scratch"}},
    {TaskComplexity::complex,
     {"refactor", "refactoring", "multi-feature", "multiple features", "redesign the", "rewrite this", "overhaul"}},
    {TaskComplexity::hard,
     {"full api", "api endpoint", "rest api", "graphql", "debug session", "debug this", "fix this bug", "with tests",
      "and tests", "end-to-end", "end to end"}},
    {TaskComplexity::medium,
     {"multi-file", "multiple files", "across files", "blog post", "write a blog", "analyze ", "analysis of",
      "summary of", "write a report", "review the"}},
    {TaskComplexity::easy,
     {"script", "single component", "single function", "write a function", "write a class", "automation",
      "automate ", "small ", "quick "}},
};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(TaskComplexity, kComplexityNames, taskComplexityFromString, allTaskComplexities)

QString displayName(TaskComplexity complexity)
{
    // There is no default case, so compilers that check enum switches can warn when a class has no
    // name here. The empty string below is left for values outside the enum.
    switch (complexity) {
    case TaskComplexity::trivial: return QStringLiteral("Trivial");
    case TaskComplexity::easy: return QStringLiteral("Easy");
    case TaskComplexity::medium: return QStringLiteral("Medium");
    case TaskComplexity::hard: return QStringLiteral("Hard");
    case TaskComplexity::complex: return QStringLiteral("Complex");
    case TaskComplexity::project: return QStringLiteral("Project");
    case TaskComplexity::research: return QStringLiteral("Research");
    case TaskComplexity::devops: return QStringLiteral("DevOps");
    }
    return QString();
}

TaskComplexity classifyTaskComplexity(const QString& text, bool autonomous)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return TaskComplexity::easy;
    const QString lower = trimmed.toLower();
    // Group order settles texts that match several groups: "deploy the refactored script" holds
    // keywords of devops, complex and easy, and becomes devops because that group comes first.
    // Moving a group changes the class, and with it the token limit, of such texts.
    for (const KeywordGroup& group : kGroups) {
        for (const char* keyword : group.keywords) {
            // The text is already lower-cased, so a keyword with a capital letter would not match.
            // A trailing blank in a keyword counts: "compare " does not match "compared".
            if (lower.contains(QLatin1StringView(keyword)))
                return group.complexity;
        }
    }
    if (autonomous)
        return TaskComplexity::complex;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // Runs of spaces, tabs and line breaks separate words as one blank does. "Rename this
    // variable" has 3 words and is trivial; nine words without a keyword are medium.
    const qsizetype words = trimmed.split(blanks, Qt::SkipEmptyParts).size();
    return words <= 8 ? TaskComplexity::trivial : TaskComplexity::medium;
}
