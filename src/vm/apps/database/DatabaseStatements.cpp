#include "vm/apps/database/DatabaseStatements.h"

#include "storage/SqliteDatabase.h"

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace {

// Set while this thread prepares a statement for the app; the authorizer
// writes what it sees into it.
thread_local DatabaseStatements::Effects* t_effects = nullptr;

// The steps of the statement this thread runs for the app, while one runs.
struct StepBudget {
    qint64 limit = 0;
    qint64 used = 0;
    bool stopped = false;
};
thread_local StepBudget* t_steps = nullptr;

// How many of SQLite's engine steps pass between two looks at the budget.
constexpr int kStepsPerCheck = 10000;

int onProgress(void*)
{
    StepBudget* budget = t_steps;
    if (!budget)
        return 0;
    budget->used += kStepsPerCheck;
    if (budget->used <= budget->limit)
        return 0;
    budget->stopped = true;
    return 1;
}

struct StepScope {
    explicit StepScope(qint64 limit) : budget{limit}, previous(t_steps) { t_steps = &budget; }
    ~StepScope() { t_steps = previous; }
    StepBudget budget;
    StepBudget* previous;
};

// Runs `each` on the statement within the step budget; a statement stopped
// there fails with words that say so.
void runWithin(qint64 stepLimit, sqlite3_stmt* statement, const DatabaseStatements::Effects& effects,
               const std::function<void(sqlite3_stmt*, const DatabaseStatements::Effects&)>& each)
{
    StepScope scope(stepLimit);
    try {
        each(statement, effects);
    } catch (const SqliteError&) {
        if (!scope.budget.stopped)
            throw;
        throw SqliteError(SQLITE_INTERRUPT,
                          u"Stopped: the statement ran past %1 steps of SQLite's engine (an endless WITH RECURSIVE, "
                          "or a join of large tables without an index). Narrow it with WHERE or LIMIT, or add an "
                          "index."_s.arg(stepLimit));
    }
}

const char kReaderTag = 'r';
const char kWriterTag = 'w';

bool isReportingPragma(const QByteArray& name)
{
    // Pragmas that take an argument only to say what to report.
    static const QList<QByteArray> names = {
        "table_info", "table_xinfo", "table_list", "index_list", "index_info", "index_xinfo",
        "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"};
    return names.contains(name);
}

int authorize(void* tag, int action, const char* first, const char* second, const char*, const char*)
{
    DatabaseStatements::Effects* effects = t_effects;
    auto deny = [&](const QString& what) {
        if (effects && effects->denied.isEmpty())
            effects->denied = what;
        return SQLITE_DENY;
    };
    const bool reader = tag == &kReaderTag;
    switch (action) {
    case SQLITE_ATTACH:
        return deny(u"ATTACH"_s);
    case SQLITE_DETACH:
        return deny(u"DETACH"_s);
    case SQLITE_FUNCTION:
        if (second && qstricmp(second, "load_extension") == 0)
            return deny(u"load_extension"_s);
        return SQLITE_OK;
    case SQLITE_PRAGMA: {
        const QByteArray name = QByteArray(first ? first : "").toLower();
        if (name == "writable_schema" || name == "temp_store_directory" || name == "data_store_directory")
            return deny(u"PRAGMA "_s + QString::fromLatin1(name));
        // The app sets how far its own files may grow; SQL it runs may not.
        if (effects && second && name == "max_page_count")
            return deny(u"PRAGMA max_page_count with a value"_s);
        // Nor where temporary data goes, how much memory caches and sorts
        // take, or the heap limits of the whole process.
        if (effects && second
            && (name == "temp_store" || name == "cache_size" || name == "soft_heap_limit"
                || name == "hard_heap_limit"))
            return deny(u"PRAGMA "_s + QString::fromLatin1(name) + u" with a value"_s);
        if (reader && effects && second && !isReportingPragma(name))
            return deny(u"PRAGMA "_s + QString::fromLatin1(name) + u" with a value"_s);
        return SQLITE_OK;
    }
    default:
        break;
    }
    if (!effects)
        return SQLITE_OK;
    auto touch = [&](const char* table) {
        const QString name = QString::fromUtf8(table ? table : "");
        if (!name.isEmpty() && !name.startsWith(u"sqlite_"_s, Qt::CaseInsensitive) && !effects->tables.contains(name))
            effects->tables.append(name);
    };
    switch (action) {
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        touch(first);
        break;
    case SQLITE_CREATE_INDEX: case SQLITE_CREATE_TABLE: case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE: case SQLITE_CREATE_TEMP_TRIGGER: case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER: case SQLITE_CREATE_VIEW: case SQLITE_DROP_INDEX: case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX: case SQLITE_DROP_TEMP_TABLE: case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW: case SQLITE_DROP_TRIGGER: case SQLITE_DROP_VIEW: case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_VTABLE: case SQLITE_DROP_VTABLE:
        effects->schema = true;
        break;
    case SQLITE_TRANSACTION:
        effects->transaction = QString::fromUtf8(first ? first : "").toUpper();
        break;
    case SQLITE_SAVEPOINT: {
        const QString operation = QString::fromUtf8(first ? first : "").toUpper();
        effects->transaction = operation == u"BEGIN"_s ? u"SAVEPOINT"_s : operation;
        break;
    }
    default:
        break;
    }
    return SQLITE_OK;
}

struct EffectsScope {
    explicit EffectsScope(DatabaseStatements::Effects* effects) : previous(t_effects) { t_effects = effects; }
    ~EffectsScope() { t_effects = previous; }
    DatabaseStatements::Effects* previous;
};

[[noreturn]] void throwPrepareError(sqlite3* db, int code, const DatabaseStatements::Effects& effects)
{
    if (effects.denied == u"ATTACH"_s || effects.denied == u"DETACH"_s)
        throw SqliteError(code, effects.denied + u" is not allowed. ATTACH/DETACH could access files outside this database."_s);
    if (!effects.denied.isEmpty())
        throw SqliteError(code, effects.denied + u" is not allowed."_s);
    throw SqliteError(code, QString::fromUtf8(sqlite3_errmsg(db)));
}

// Prepares the statement at `*cursor` and moves the cursor past it;
// null when only white space and comments were left.
sqlite3_stmt* prepareNext(sqlite3* db, const char** cursor, const char* end, DatabaseStatements::Effects& effects)
{
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    EffectsScope scope(&effects);
    const int code = sqlite3_prepare_v3(db, *cursor, int(end - *cursor), 0, &statement, &tail);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        throwPrepareError(db, code, effects);
    }
    *cursor = tail ? tail : end;
    return statement;
}

struct StatementFinalizer {
    sqlite3_stmt* statement;
    ~StatementFinalizer() { sqlite3_finalize(statement); }
};

}  // namespace

namespace DatabaseStatements {

void harden(SqliteDatabase& db)
{
    sqlite3* handle = db.handle();
    sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Temporary data in files, where the connection's file layer counts it;
    // in memory it would have no bound.
    db.execute(u"PRAGMA temp_store = FILE"_s);
    sqlite3_progress_handler(handle, kStepsPerCheck, onProgress, nullptr);
    const bool readOnly = sqlite3_db_readonly(handle, "main") == 1;
    sqlite3_set_authorizer(handle, authorize, const_cast<char*>(readOnly ? &kReaderTag : &kWriterTag));
}

// The index of the first character after white space and comments from
// `i` on (and semicolons, when `semicolons`).
qsizetype skipFiller(QStringView sql, qsizetype i, bool semicolons)
{
    const qsizetype n = sql.size();
    while (i < n) {
        if (sql.at(i).isSpace() || (semicolons && sql.at(i) == u';')) {
            ++i;
        } else if (sql.mid(i).startsWith(u"--")) {
            while (i < n && sql.at(i) != u'\n')
                ++i;
        } else if (sql.mid(i).startsWith(u"/*")) {
            const qsizetype close = sql.indexOf(u"*/", i + 2);
            i = close < 0 ? n : close + 2;
        } else {
            break;
        }
    }
    return i;
}

bool onlyFiller(QStringView sql)
{
    return skipFiller(sql, 0, true) == sql.size();
}

QString firstKeyword(QStringView sql)
{
    const qsizetype i = skipFiller(sql, 0, false);
    const qsizetype n = sql.size();
    qsizetype j = i;
    while (j < n && (sql.at(j).isLetterOrNumber() || sql.at(j) == u'_'))
        ++j;
    return sql.mid(i, j - i).toString().toUpper();
}

void forEachStatement(sqlite3* db, const QString& sql, qint64 stepLimit,
                      const std::function<void(sqlite3_stmt*, const Effects&)>& each)
{
    const QByteArray text = sql.toUtf8();
    const char* cursor = text.constData();
    const char* end = cursor + text.size();
    while (cursor < end) {
        Effects effects;
        sqlite3_stmt* statement = prepareNext(db, &cursor, end, effects);
        if (!statement)
            continue;
        StatementFinalizer finalizer{statement};
        runWithin(stepLimit, statement, effects, each);
    }
}

bool firstStatement(sqlite3* db, const QString& sql, qint64 stepLimit, bool* rest,
                    const std::function<void(sqlite3_stmt*, const Effects&)>& each)
{
    const QByteArray text = sql.toUtf8();
    const char* cursor = text.constData();
    const char* end = cursor + text.size();
    Effects effects;
    sqlite3_stmt* statement = nullptr;
    while (!statement && cursor < end)
        statement = prepareNext(db, &cursor, end, effects);
    StatementFinalizer finalizer{statement};
    // Only comments, white space and semicolons may follow: anything else
    // is a further statement, however it reads.
    *rest = !onlyFiller(QString::fromUtf8(cursor, int(end - cursor)));
    if (!statement)
        return false;
    runWithin(stepLimit, statement, effects, each);
    return true;
}

}  // namespace DatabaseStatements
