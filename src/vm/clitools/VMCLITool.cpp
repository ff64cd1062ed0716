/*
 * Describes command-line tools for the guest: it builds the default catalog, turns a tool record
 * into JSON and back, and gives each category key a label and an icon name. Two constant tables
 * hold the data, one row per category and one per tool. Building the catalog turns each tool row
 * into a record whose install command is composed at that moment. From then on the record carries
 * its own copy of everything, so reading one back from JSON never consults the tool table. Only
 * the category's label and icon are looked up afresh on every call.
 */
#include "vm/clitools/VMCLITool.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "vm/bridge/LinuxBridge.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// The table built from this type has no separate length: a null key marks its end and also
// supplies the fallback row. That row must therefore stay last and be the only one with a null
// key; a new category goes above it.
struct Category {
    const char* key;
    const char* displayName;
    const char* icon;
};

// The last row stands for every other key (compared case-sensitively).
constexpr Category kCategories[] = {
    {"ai", "AI Tools", "brain"},
    {"dev", "Dev Tools", "hammer"},
    {"lang", "Languages", "chevron.left.forwardslash.chevron.right"},
    {"util", "Utilities", "wrench.and.screwdriver"},
    {"data", "Data", "cylinder"},
    {"system", "System", "gearshape"},
    {nullptr, "Other", "shippingbox"},
};

// Walks the table from the top and stops at the first equal key or at the null one, so there is
// always a row to return. "data" passes four rows and stops at the fifth; "Dev" or an empty key
// equals none and ends on "Other". The reference points into the constant table and stays valid
// for the whole run.
const Category& categoryOf(const QString& key)
{
    const Category* row = kCategories;
    // The null test has to come first: it is the loop's only bound, and without it an unknown key
    // would walk past the end of the table.
    while (row->key && key != QLatin1String(row->key))
        ++row;
    return *row;
}

}  // namespace

// An unknown key shows as "Other" while the record keeps its own key, so saving it again loses
// nothing. The label is decoded as Latin-1, unlike the tool rows, which are read as UTF-8; a label
// beyond Latin-1 would come out garbled.
QString VMCLITool::categoryDisplayName() const
{
    return QString::fromLatin1(categoryOf(category).displayName);
}

// Uses the same lookup as the label, so the two always come from one row.
QString VMCLITool::categoryIcon() const
{
    return QString::fromLatin1(categoryOf(category).icon);
}

// The keys are the ones fromJson() reads; rename one in both places, or records already saved lose
// that field. The label and icon are left out because they follow from the category key.
QJsonObject VMCLITool::toJson() const
{
    return QJsonObject{
        {"id"_L1, id},
        {"binaryName"_L1, binaryName},
        {"displayName"_L1, displayName},
        {"description"_L1, description},
        {"category"_L1, category},
        {"installCommand"_L1, installCommand},
        {"usageTemplate"_L1, usageTemplate},
        {"isAgentUsable"_L1, isAgentUsable},
        {"installDate"_L1, isoDateString(installDate)},
        {"isInstalled"_L1, isInstalled},
    };
}

// The install command and usage template are taken as saved, so a later change to the tool table
// does not reach records that were stored before it.
VMCLITool VMCLITool::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    VMCLITool tool;
    tool.id = reader.string("id"_L1);
    tool.binaryName = reader.string("binaryName"_L1);
    tool.displayName = reader.string("displayName"_L1);
    tool.description = reader.string("description"_L1);
    tool.category = reader.string("category"_L1);
    tool.installCommand = reader.string("installCommand"_L1);
    tool.usageTemplate = reader.string("usageTemplate"_L1);
    tool.isAgentUsable = reader.boolean("isAgentUsable"_L1);
    // The parser is handed to the reader as a function; it has to accept what isoDateString()
    // writes in toJson().
    tool.installDate = reader.date("installDate"_L1, parseIsoDate);
    // The one field read as optional: when the reader yields no value, the tool counts as not
    // installed.
    tool.isInstalled = reader.optionalBoolean("isInstalled"_L1).value_or(false);
    return tool;
}

namespace {

// Rows are filled by position and most fields share one type, so two swapped strings still
// compile. A missing text is written "" and not nullptr, since defaultCatalog() reads the first
// character of `packages` without a null check.
struct Row {
    const char* id;
    // May differ from the id, as with "bat" and "batcat"; the usage template has to start with
    // this name, not the id.
    const char* binaryName;
    const char* displayName;
    const char* category;
    // Use exactly one blank between names: the split keeps empty parts, so a double blank would
    // add an empty package name.
    const char* packages;  // Debian packages, separated by blanks; empty: no source here
    // Counts only when `packages` is not empty; on its own it gives no install command.
    const char* then;      // what runs after them (a Node or Python package manager)
    // The parts in braces are placeholders, copied into the record unchanged.
    const char* usageTemplate;
    bool agentUsable;
    const char* description;
};

// Debian 12 packages; where Debian names the executable differently (bat,
// fd, exa) the binary is Debian's. Tools without a Debian package or a
// package-manager source (ollama, glab, terraform, helm) have no install
// command: their makers ship scripts or unsigned archives, which are not
// run as root here.
constexpr Row kRows[] = {
    {"claude-code", "claude", "Claude Code", "ai", "nodejs npm", "npm install -g @anthropic-ai/claude-code",
     "claude \"{task description}\"", true, "Anthropic's AI coding agent -- delegates complex multi-file coding tasks"},
    {"aider", "aider", "Aider", "ai", "pipx", "PIPX_BIN_DIR=/usr/local/bin pipx install aider-chat",
     "aider --message \"{task}\"", true, "AI pair programming in the terminal"},
    {"ollama", "ollama", "Ollama CLI", "ai", "", "",
     "ollama run {model} \"{prompt}\"", true, "Run large language models locally"},
    {"gh", "gh", "GitHub CLI", "dev", "gh", "",
     "gh {subcommand}", true, "Work with GitHub from the command line -- repos, PRs, issues, releases"},
    {"glab", "glab", "GitLab CLI", "dev", "", "",
     "glab {subcommand}", true, "Work with GitLab from the command line"},
    {"docker", "docker", "Docker", "dev", "docker.io", "",
     "docker {subcommand}", true, "Container runtime -- build, run, and manage containers"},
    {"kubectl", "kubectl", "kubectl", "dev", "kubernetes-client", "",
     "kubectl {subcommand}", true, "Kubernetes command-line tool for cluster management"},
    {"terraform", "terraform", "Terraform", "dev", "", "",
     "terraform {subcommand}", true, "Infrastructure as code -- provision and manage cloud resources"},
    {"helm", "helm", "Helm", "dev", "", "",
     "helm {subcommand}", true, "Kubernetes package manager"},
    {"node", "node", "Node.js", "lang", "nodejs npm", "",
     "node {script.js}", false, "JavaScript runtime built on V8"},
    {"npm", "npm", "npm", "lang", "npm", "",
     "npm {subcommand}", true, "Node.js package manager"},
    {"npx", "npx", "npx", "lang", "npm", "",
     "npx {package} {args}", true, "Execute npm packages without installing globally"},
    {"python3", "python3", "Python 3", "lang", "python3", "",
     "python3 {script.py}", false, "Python programming language interpreter"},
    {"pip", "pip3", "pip", "lang", "python3-pip", "",
     "pip3 install {package}", true, "Python package installer"},
    {"go", "go", "Go", "lang", "golang-go", "",
     "go {subcommand}", false, "Go programming language compiler and tools"},
    {"rustc", "rustc", "Rust Compiler", "lang", "rustc", "",
     "rustc {source.rs}", false, "Rust programming language compiler"},
    {"cargo", "cargo", "Cargo", "lang", "cargo", "",
     "cargo {subcommand}", true, "Rust package manager and build tool"},
    {"ruby", "ruby", "Ruby", "lang", "ruby", "",
     "ruby {script.rb}", false, "Ruby programming language interpreter"},
    {"gem", "gem", "RubyGems", "lang", "ruby", "",
     "gem install {package}", true, "Ruby package manager"},
    {"java", "java", "Java", "lang", "openjdk-17-jdk-headless", "",
     "java -jar {file.jar}", false, "Java runtime environment"},
    {"javac", "javac", "Java Compiler", "lang", "openjdk-17-jdk-headless", "",
     "javac {Source.java}", false, "Java source compiler"},
    {"jq", "jq", "jq", "util", "jq", "",
     "jq '{filter}' {file.json}", true, "Lightweight command-line JSON processor"},
    {"yq", "yq", "yq", "util", "yq", "",
     "yq '{filter}' {file.yaml}", true, "Command-line YAML/XML/TOML processor (like jq for YAML)"},
    {"rg", "rg", "ripgrep", "util", "ripgrep", "",
     "rg \"{pattern}\" {path}", true, "Blazing fast recursive text search (grep replacement)"},
    {"fzf", "fzf", "fzf", "util", "fzf", "",
     "fzf --query \"{search}\"", false, "Fuzzy finder for the command line"},
    {"bat", "batcat", "bat", "util", "bat", "",
     "batcat {file}", true, "Cat replacement with syntax highlighting and git integration"},
    {"eza", "exa", "eza", "util", "exa", "",
     "exa -la {path}", true, "Modern ls replacement with colors and git integration"},
    {"fd", "fdfind", "fd", "util", "fd-find", "",
     "fdfind \"{pattern}\" {path}", true, "Simple, fast alternative to find"},
    {"curl", "curl", "curl", "util", "curl", "",
     "curl {url}", true, "Transfer data with URLs -- HTTP, FTP, and more"},
    {"wget", "wget", "wget", "util", "wget", "",
     "wget {url}", true, "Non-interactive network downloader"},
    {"httpie", "http", "HTTPie", "util", "httpie", "",
     "http {method} {url}", true, "User-friendly HTTP client with JSON support"},
    {"tmux", "tmux", "tmux", "util", "tmux", "",
     "tmux {subcommand}", false, "Terminal multiplexer -- multiple sessions in one terminal"},
    {"screen", "screen", "GNU Screen", "util", "screen", "",
     "screen {subcommand}", false, "Terminal multiplexer"},
    {"sqlite3", "sqlite3", "SQLite3", "data", "sqlite3", "",
     "sqlite3 {database.db} \"{query}\"", true, "Command-line interface for SQLite databases"},
    {"psql", "psql", "psql", "data", "postgresql-client", "",
     "psql -h {host} -U {user} -d {database}", true, "PostgreSQL interactive terminal"},
    {"mongosh", "mongosh", "mongosh", "data", "nodejs npm", "npm install -g mongosh",
     "mongosh {connection_string}", true, "MongoDB Shell -- query and manage MongoDB databases"},
    {"redis-cli", "redis-cli", "redis-cli", "data", "redis-tools", "",
     "redis-cli -h {host} {command}", true, "Redis command-line interface"},
    {"mysql", "mysql", "MySQL Client", "data", "mariadb-client", "",
     "mysql -h {host} -u {user} -p {database}", true, "MySQL/MariaDB command-line client"},
};

}  // namespace

// Returns a new list in table order on each call. Nothing is probed, so every tool starts as not
// installed.
QList<VMCLITool> VMCLITool::defaultCatalog()
{
    // Read once before the loop, so all records of one catalog carry the same time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<VMCLITool> tools;
    tools.reserve(std::size(kRows));
    for (const Row& row : kRows) {
        QString install;
        // An empty package list leaves the command empty, as for "ollama".
        if (*row.packages) {
            // "nodejs npm" becomes a list of two names.
            install = LinuxBridge::packageInstallCommand(QString::fromUtf8(row.packages).split(u' '));
            // Joined with "&&", the second step runs only if the packages went in: for
            // "claude-code", npm must exist before it can install anything.
            if (*row.then)
                install += u" && "_s + QString::fromUtf8(row.then);
        }
        // Filled by position in the record's member order, which differs from the row's: the
        // description comes before the category here.
        tools.append(VMCLITool{QString::fromUtf8(row.id), QString::fromUtf8(row.binaryName),
                               QString::fromUtf8(row.displayName), QString::fromUtf8(row.description),
                               QString::fromUtf8(row.category), install,
                               QString::fromUtf8(row.usageTemplate), row.agentUsable, now, false});
    }
    return tools;
}
