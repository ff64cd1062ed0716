/*
 * Pins how a tool name becomes a permission level: the rules of the built-in table are matched
 * against the name, the strictest level among the matches wins, and a name without a match gets
 * auto. The data-driven slots run that lookup over many names, while others check the table's size
 * and identities, the wildcard matcher on its own, the shadow-mode override and the JSON form of a
 * rule. Positions in the table are hard-coded in several slots, so adding, removing or moving a
 * rule means updating row numbers, totals and indexes together.
 */
#include "assistant/PermissionMatrix.h"
#include "core/JsonDecoding.h"

#include "RouterTestSupport.h"
#include "TestRegistry.h"

#include <QSet>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

// Qt Test pairs a slot with its rows by name: X_data runs first, then X once for each row it
// added. Renaming one without the other leaves QFETCH with no data to fetch. The class has no
// fields, so the slots share nothing but the built-in table.
class PermissionMatrixTest : public QObject {
    Q_OBJECT

private slots:
    // One name for every rule of the built-in table, in table order; the
    // level is the strictest of all the rules that match the name.
    void everyRuleGivesItsLevel_data()
    {
        // Column names and types must agree with the QFETCH lines of the test body; a mismatch
        // compiles and shows up only at run time.
        QTest::addColumn<int>("rule");
        QTest::addColumn<QString>("toolName");
        QTest::addColumn<QString>("level");
        // The rule number counts from 1 and goes into the row's tag, giving "1 notes_read" for the
        // first row, so a failure names the rule at once. The level is stored as text, which lets
        // the column be a plain QString and makes a failed comparison readable.
        const auto row = [](int rule, const QString& name, PermissionLevel level) {
            QTest::addRow("%d %s", rule, qPrintable(name)) << rule << name << toString(level);
        };
        row(1, u"notes_read"_s, PermissionLevel::auto_);
        row(2, u"notes_list"_s, PermissionLevel::auto_);
        row(3, u"notes_search"_s, PermissionLevel::auto_);
        row(4, u"notes_view"_s, PermissionLevel::auto_);
        row(5, u"job_status"_s, PermissionLevel::auto_);
        row(6, u"system_info"_s, PermissionLevel::auto_);
        row(7, u"web_search"_s, PermissionLevel::auto_);
        row(8, u"browser_navigate"_s, PermissionLevel::auto_);
        row(9, u"vm_status"_s, PermissionLevel::auto_);
        row(10, u"vm_get_state"_s, PermissionLevel::auto_);
        row(11, u"files_write"_s, PermissionLevel::confirm);
        row(12, u"notes_create"_s, PermissionLevel::confirm);
        row(13, u"code_edit"_s, PermissionLevel::confirm);
        row(14, u"files_append"_s, PermissionLevel::confirm);
        row(15, u"files_delete"_s, PermissionLevel::confirm);
        row(16, u"sms_send"_s, PermissionLevel::confirm);
        row(17, u"files_move"_s, PermissionLevel::confirm);
        row(18, u"draft_save"_s, PermissionLevel::confirm);
        row(19, u"email_list"_s, PermissionLevel::auto_);
        row(20, u"email_read"_s, PermissionLevel::auto_);
        row(21, u"email_search"_s, PermissionLevel::auto_);
        row(22, u"email_folders"_s, PermissionLevel::auto_);
        row(23, u"email_send"_s, PermissionLevel::confirm);
        row(24, u"email_reply"_s, PermissionLevel::confirm);
        row(25, u"calendar_add_event"_s, PermissionLevel::confirm);
        row(26, u"terminal_run"_s, PermissionLevel::confirm);
        row(27, u"python_act"_s, PermissionLevel::confirm);
        row(28, u"db_open"_s, PermissionLevel::auto_);
        row(29, u"db_query"_s, PermissionLevel::auto_);
        row(30, u"db_schema"_s, PermissionLevel::auto_);
        row(31, u"db_list"_s, PermissionLevel::auto_);
        row(32, u"db_exec"_s, PermissionLevel::confirm);
        row(33, u"db_import_csv"_s, PermissionLevel::confirm);
        // Ends in "_status" like job_status in row 5, which is auto, yet the expected level is
        // restricted: a harmless-looking ending doesn't lower what a stricter match demands.
        row(34, u"payment_status"_s, PermissionLevel::restricted);
        row(35, u"order_place"_s, PermissionLevel::restricted);
        row(36, u"user_security_settings"_s, PermissionLevel::restricted);
        row(37, u"viz_bar_chart"_s, PermissionLevel::auto_);
        row(38, u"export_file"_s, PermissionLevel::confirm);
        row(39, u"export_bulk"_s, PermissionLevel::confirm);
        row(40, u"export_chart"_s, PermissionLevel::confirm);
        row(41, u"export_image"_s, PermissionLevel::confirm);
        row(42, u"workspace_organize"_s, PermissionLevel::confirm);
        row(43, u"share_credentials"_s, PermissionLevel::blocked);
        // Shares the "export_" start with rows 38 to 41, which expect confirm, but must come out
        // as blocked.
        row(44, u"export_passwords"_s, PermissionLevel::blocked);
        row(45, u"mcp__drive__file_read"_s, PermissionLevel::auto_);
        row(46, u"mcp__drive__files_list"_s, PermissionLevel::auto_);
        row(47, u"mcp__tracker__issue_search"_s, PermissionLevel::auto_);
        row(48, u"mcp__tracker__issue_get"_s, PermissionLevel::auto_);
        row(49, u"mcp__tracker__board_view"_s, PermissionLevel::auto_);
        row(50, u"mcp__tracker__issues_create"_s, PermissionLevel::confirm);
        row(51, u"mcp__tracker__issue_update"_s, PermissionLevel::confirm);
        row(52, u"mcp__drive__doc_write"_s, PermissionLevel::confirm);
        row(53, u"mcp__slack__message_send"_s, PermissionLevel::confirm);
        row(54, u"mcp__drive__file_delete"_s, PermissionLevel::confirm);
        row(55, u"request_mcp_connection"_s, PermissionLevel::auto_);
        row(56, u"list_mcp_connections"_s, PermissionLevel::auto_);
        row(57, u"task"_s, PermissionLevel::auto_);
        row(58, u"wide_research"_s, PermissionLevel::auto_);
        // "*_append" (confirm) is stricter than its own rule (auto).
        row(59, u"wide_scratchpad_append"_s, PermissionLevel::confirm);
        row(60, u"verify_completion"_s, PermissionLevel::auto_);
        row(61, u"plan_read"_s, PermissionLevel::auto_);
        row(62, u"plan_update_subtask"_s, PermissionLevel::auto_);
        row(63, u"plan_log_decision"_s, PermissionLevel::auto_);
        row(64, u"goal_push"_s, PermissionLevel::auto_);
        // In these names the part after the second double underscore is the operation. Rows 65 to
        // 80 name operations that need confirm, while the forecast in row 81 stays auto.
        row(65, u"custom__crm__create_contact"_s, PermissionLevel::confirm);
        row(66, u"custom__crm__update_contact"_s, PermissionLevel::confirm);
        row(67, u"custom__crm__delete_contact"_s, PermissionLevel::confirm);
        row(68, u"custom__crm__remove_tag"_s, PermissionLevel::confirm);
        row(69, u"custom__mail__send_message"_s, PermissionLevel::confirm);
        row(70, u"custom__api__post_item"_s, PermissionLevel::confirm);
        row(71, u"custom__api__put_item"_s, PermissionLevel::confirm);
        row(72, u"custom__api__patch_item"_s, PermissionLevel::confirm);
        row(73, u"custom__api__set_flag"_s, PermissionLevel::confirm);
        row(74, u"custom__fs__write_file"_s, PermissionLevel::confirm);
        row(75, u"custom__ci__execute_job"_s, PermissionLevel::confirm);
        row(76, u"custom__ci__run_pipeline"_s, PermissionLevel::confirm);
        // The actions the create sheet generates change remote state but one.
        row(77, u"custom__svc__post"_s, PermissionLevel::confirm);
        row(78, u"custom__svc__put"_s, PermissionLevel::confirm);
        row(79, u"custom__svc__patch"_s, PermissionLevel::confirm);
        row(80, u"custom__svc__delete"_s, PermissionLevel::confirm);
        row(81, u"custom__weather__forecast"_s, PermissionLevel::auto_);
        // Listing and reading need confirm here as well, unlike notes_list and notes_read in the
        // first rows.
        row(82, u"host_list_apps"_s, PermissionLevel::confirm);
        row(83, u"host_list_windows"_s, PermissionLevel::confirm);
        row(84, u"host_read_window"_s, PermissionLevel::confirm);
        row(85, u"host_click"_s, PermissionLevel::confirm);
        row(86, u"host_type"_s, PermissionLevel::confirm);
        row(87, u"host_applescript"_s, PermissionLevel::confirm);
        row(88, u"host_open_url"_s, PermissionLevel::confirm);
        row(89, u"host_open_file"_s, PermissionLevel::confirm);
        row(90, u"host_screenshot"_s, PermissionLevel::confirm);
        row(91, u"image_screenshot"_s, PermissionLevel::restricted);
        row(92, u"image_screenshot_window"_s, PermissionLevel::restricted);
        row(93, u"image_analyze_screenshot"_s, PermissionLevel::restricted);
        row(94, u"fast_mode"_s, PermissionLevel::auto_);
        row(95, u"network_list_peers"_s, PermissionLevel::auto_);
        row(96, u"network_receive_messages"_s, PermissionLevel::auto_);
        row(97, u"network_set_status"_s, PermissionLevel::auto_);
        // Sending to peers needs confirm, while receiving messages and setting a status in rows 96
        // and 97 are auto.
        row(98, u"network_send_message"_s, PermissionLevel::confirm);
        row(99, u"network_send_file"_s, PermissionLevel::confirm);
    }
    void everyRuleGivesItsLevel()
    {
        QFETCH(int, rule);
        QFETCH(QString, toolName);
        QFETCH(QString, level);
        PermissionMatrix matrix;
        // Row numbers start at 1 and the list at 0, so row 43 looks at index 42. This check ties
        // the row to its own rule; without it a name caught by some other rule of the same level
        // would pass unnoticed.
        QVERIFY(matrix.rules().at(rule - 1).matches(toolName));
        // The lookup here runs over the whole table, so the result can be stricter than the row's
        // own rule, as in row 59.
        QCOMPARE(toString(matrix.level(toolName)), level);
    }

    void namesNoRuleCoversAreAuto_data()
    {
        // Despite the slot's name, the level is a column of its own: the last two rows are names
        // that do not end up as auto.
        QTest::addColumn<QString>("toolName");
        QTest::addColumn<QString>("level");
        QTest::newRow("no rule") << u"linux_exec"_s << u"auto"_s;
        QTest::newRow("empty name") << QString() << u"auto"_s;
        // A pattern such as "*_security_*" needs an underscore before the word, and this name
        // starts with the word itself.
        QTest::newRow("security without a prefix") << u"security_settings"_s << u"auto"_s;
        QTest::newRow("custom without an operation") << u"custom__x"_s << u"auto"_s;
        // One extra character after db_exec is enough to miss the exact rule; a name without a
        // star is not treated as a prefix.
        QTest::newRow("exact names stay exact") << u"db_exec2"_s << u"auto"_s;
        QTest::newRow("the cache tool") << u"tool_cache_invalidate"_s << u"auto"_s;
        // This row and the next show the strictest match winning over an ending that reads as
        // harmless.
        QTest::newRow("a list under a confirm family") << u"calendar_list"_s << u"confirm"_s;
        QTest::newRow("a status under a restricted family") << u"payment_status"_s << u"restricted"_s;
    }
    void namesNoRuleCoversAreAuto()
    {
        QFETCH(QString, toolName);
        QFETCH(QString, level);
        QCOMPARE(toString(PermissionMatrix().level(toolName)), level);
    }

    void theTableHasItsShape()
    {
        const QList<PermissionRule>& rules = PermissionMatrix::defaultRules();
        QCOMPARE(rules.size(), 99);
        QHash<PermissionLevel, int> counts;
        QSet<QUuid> ids;
        for (const PermissionRule& rule : rules) {
            // operator[] inserts a zero the first time a level is seen, so the count needs no
            // setup.
            ++counts[rule.level];
            ids.insert(rule.id);
        }
        // The four totals add up to 99 (39 + 52 + 6 + 2). The rows above expect 38 auto and 53
        // confirm instead, because the rule of row 59 is auto itself while its name comes out as
        // confirm.
        QCOMPARE(counts.value(PermissionLevel::auto_), 39);
        QCOMPARE(counts.value(PermissionLevel::confirm), 52);
        QCOMPARE(counts.value(PermissionLevel::restricted), 6);
        QCOMPARE(counts.value(PermissionLevel::blocked), 2);
        // A set drops duplicates, so 99 entries mean that no two rules share an id.
        QCOMPARE(ids.size(), 99);
        // Index 42 is rule 43 in the numbering of the rows.
        QCOMPARE(rules.at(42).toolPattern, u"share_credentials"_s);
        QCOMPARE(rules.at(42).reason, u"Never share credentials"_s);
        // Built once: every matrix shares the same rule identities.
        QVERIFY(PermissionMatrix().rules() == rules);
        // The optional holds its own copy of the rule, so it stays valid after the temporary
        // matrix is gone.
        const std::optional<PermissionRule> deciding = PermissionMatrix().decidingRule(u"terminal_run"_s);
        // QVERIFY leaves the slot on failure, which keeps the next line from dereferencing an
        // empty optional.
        QVERIFY(deciding);
        QCOMPARE(deciding->reason, u"Runs commands"_s);
        QVERIFY(!PermissionMatrix().decidingRule(u"linux_exec"_s));
    }

    void patternsMatchPieceByPiece_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("matches");
        // The text before and after the star must each use up characters of their own: "a*a" needs
        // at least two, and "a" has one.
        QTest::newRow("prefix and suffix never overlap") << u"a*a"_s << u"a"_s << false;
        QTest::newRow("prefix and suffix") << u"a*a"_s << u"aa"_s << true;
        QTest::newRow("two stars match everything") << u"**"_s << u"anything"_s << true;
        QTest::newRow("two stars match nothing too") << u"**"_s << QString() << true;
        // After "mcp__" the name has "__read" left. The middle "__" takes two characters and
        // leaves "read", too short for the "_read" that must end it.
        QTest::newRow("nothing between the underscores")
            << u"mcp__*__*_read"_s << u"mcp____read"_s << false;
        // The first star takes "a" and the second takes "b__c", so further double underscores in
        // the tool part do no harm.
        QTest::newRow("the server part ends at the first __")
            << u"mcp__*__*_read"_s << u"mcp__a__b__c_read"_s << true;
        QTest::newRow("case-sensitive") << u"*_read"_s << u"notes_READ"_s << false;
        QTest::newRow("exact") << u"db_exec"_s << u"db_exec"_s << true;
        QTest::newRow("middle piece") << u"*_security_*"_s << u"user_security_settings"_s << true;
        // A star may also stand for no characters at all.
        QTest::newRow("trailing star") << u"host_*"_s << u"host_"_s << true;
    }
    void patternsMatchPieceByPiece()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, name);
        QFETCH(bool, matches);
        QCOMPARE(PermissionRule::patternMatches(pattern, name), matches);
    }

    void shadowModeLiftsEveryLevelWhileItsSourceLives()
    {
        PermissionMatrix matrix;
        QCOMPARE(toString(matrix.level(u"share_credentials"_s)), u"blocked"_s);
        auto shadow = std::make_shared<FakeShadowState>();
        // The source is attached while its flag is off, so the level must stay as it was:
        // attaching alone lifts nothing.
        matrix.setShadowModeSource(shadow);
        QCOMPARE(toString(matrix.level(u"share_credentials"_s)), u"blocked"_s);
        // Flipping the flag after attaching takes effect on the next lookup, so the matrix has to
        // ask the source each time and not remember an earlier answer.
        shadow->on = true;
        QCOMPARE(toString(matrix.level(u"share_credentials"_s)), u"auto"_s);
        QCOMPARE(toString(matrix.level(u"payment_send"_s)), u"auto"_s);
        // The deciding rule ignores shadow mode: it is what applies outside it.
        QCOMPARE(toString(matrix.decidingRule(u"share_credentials"_s)->level), u"blocked"_s);
        // This drops the test's only owning pointer while the flag is still on. Blocked comes back
        // only if the matrix doesn't keep the source alive; with an owning pointer inside, the
        // level would remain auto.
        shadow.reset();
        QCOMPARE(toString(matrix.level(u"share_credentials"_s)), u"blocked"_s);
    }

    void rulesAndLevelsCode()
    {
        // Index 33 is rule 34, one of the six restricted rules, so the level text below isn't the
        // auto default.
        const PermissionRule rule = PermissionMatrix::defaultRules().at(33);
        const QJsonObject json = rule.toJson();
        // QJsonObject returns its keys sorted, so the expected list is alphabetical and says
        // nothing about field order in the struct.
        QCOMPARE(json.keys(), (QStringList{u"id"_s, u"level"_s, u"reason"_s, u"toolPattern"_s}));
        QCOMPARE(json.value("level"_L1).toString(), u"restricted"_s);
        QVERIFY(PermissionRule::fromJson(json) == rule);
        QJsonObject badLevel = json;
        // Level names are case-sensitive; an unknown one must throw and not fall back to some
        // level.
        badLevel.insert("level"_L1, "Auto"_L1);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, PermissionRule::fromJson(badLevel));
        QJsonObject missing = json;
        missing.remove("reason"_L1);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, PermissionRule::fromJson(missing));
        // The enum's order carries meaning: a greater value is a stricter level, so reordering the
        // enumerators would change what strictest means.
        QVERIFY(PermissionLevel::auto_ < PermissionLevel::confirm);
        QVERIFY(PermissionLevel::restricted < PermissionLevel::blocked);
        QVERIFY(permissionLevelFromString(u"auto") == PermissionLevel::auto_);
        // The trailing underscore exists only in C++, where auto is a keyword; the text form goes
        // without it.
        QVERIFY(!permissionLevelFromString(u"auto_"));
    }
};

// The .moc include below is needed because a class with Q_OBJECT is defined in a .cpp file;
// without it the generated meta-object code is not compiled in.
TOVIMBLE_TEST(PermissionMatrixTest)
#include "PermissionMatrixTest.moc"
