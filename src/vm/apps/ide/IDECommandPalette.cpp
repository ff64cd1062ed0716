/*
 * Turns static tables of commands, workflow texts and code templates into a palette that answers
 * lookups with text. The constructor joins each command to its workflow by name and fills
 * m_commands and m_snippets; the listing, execute and snippet methods are const and only read them
 * afterwards. Executing a command runs nothing here: it returns Markdown made of a title, the
 * workflow and optional arguments. Category names and enum values are converted through one shared
 * table, so both directions agree. A snippet request first normalises its language, then tries the
 * exact template and falls back to the generic one.
 */
#include "vm/apps/ide/IDECommandPalette.h"

#include <QStringList>

#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;

namespace {

// Ties a category's enum value to its two spellings. The pointers refer to string literals, so
// rows own nothing and the strings live as long as the program.
struct IDECategoryName {
    IDECommandCategory category;
    // Lower-case spelling that toString returns and ideCommandCategoryFromString accepts. It is
    // also the sort key of the listing, so renaming a category here can move its whole group.
    const char* name;
    // Spelling used for the group titles of the listing. It is not accepted as input: "Review"
    // does not parse, "review" does.
    const char* heading;
};

// Each IDECommandCategory value used by a command needs a row here. The order of the rows does not
// affect the listing, which sorts by name, but the first row doubles as the fallback of
// ideCategoryEntry. The array size is written out, so a new row also needs a larger count, while
// too large a count would leave rows with null names.
constexpr std::array<IDECategoryName, 6> kIDECategories = {{
    {IDECommandCategory::planning, "planning", "Planning"},
    {IDECommandCategory::review, "review", "Review"},
    {IDECommandCategory::testing, "testing", "Testing"},
    {IDECommandCategory::refactoring, "refactoring", "Refactoring"},
    {IDECommandCategory::documentation, "documentation", "Documentation"},
    {IDECommandCategory::navigation, "navigation", "Navigation"},
}};

// Finds the row of a category by linear search and returns a reference into the static table,
// which stays valid for the whole run. Both toString and the headings of listCommands rely on it,
// so name and heading come from the same row.
const IDECategoryName& ideCategoryEntry(IDECommandCategory category)
{
    for (const IDECategoryName& entry : kIDECategories) {
        if (entry.category == category)
            return entry;
    }
    // A value without a row is treated as planning, so that callers can have a reference without a
    // null check. A category added to the enum but not to the table would therefore be named
    // "planning" and be listed under "Planning".
    return kIDECategories.front();
}

// One command as it appears in the listing. Its instructions are kept apart in kIDEWorkflows and
// joined by name in the constructor.
struct IDECommandRow {
    // Command name without the leading slash. It must match a name in kIDEWorkflows exactly, case
    // and hyphen included, for the command to get its text.
    const char* name;
    IDECommandCategory category;
    // Shown in the listing and again in the title line of the executed command. It is read as
    // Latin-1 in the constructor, so it has to stay plain ASCII: a UTF-8 dash typed here would
    // come out as several wrong characters.
    const char* description;
};

// The row order is kept in m_commands and decides the order inside a category: "refactor" stands
// before "build-fix" here, so it also comes first under "Refactoring". Between categories the row
// order does not count. A new command needs a row here and one of the same name in kIDEWorkflows.
constexpr std::array<IDECommandRow, 8> kIDECommandRows = {{
    {"plan", IDECommandCategory::planning, "Create a structured implementation plan before coding"},
    {"review", IDECommandCategory::review, "Perform a comprehensive code review on changed files"},
    {"tdd", IDECommandCategory::testing, "Test-driven development workflow: test first, then implement"},
    {"refactor", IDECommandCategory::refactoring, "Systematic refactoring with safety checks"},
    {"docs", IDECommandCategory::documentation, "Generate or update documentation for code"},
    {"build-fix", IDECommandCategory::refactoring, "Systematically fix build errors"},
    {"security-audit", IDECommandCategory::review, "Security audit based on OWASP guidelines"},
    {"checkpoint", IDECommandCategory::navigation, "Create a checkpoint commit of current progress"},
}};

// Instructions of one command, matched to an IDECommandRow by name and not by position, so the two
// tables may be ordered differently.
struct IDEWorkflowText {
    const char* name;
    // Markdown that starts at heading level two, because execute puts a level-one title above it.
    // It ends without a line break; execute adds the blank line itself when arguments follow.
    const char* text;
};

// The texts are handed out word for word, so the ide_* tool names in them have to be kept in step
// with the real tools by hand; nothing here checks them. Backslashes and quotes are escaped for
// C++: the source "exec\\|eval" reaches the reader with a single backslash. The texts may hold
// UTF-8, as the dash in "tdd" does, since the constructor decodes them as such.
const std::array<IDEWorkflowText, 8> kIDEWorkflows = {{
    {"plan",
        "## Implementation Planning Workflow\n"
        "\n"
        "Follow these steps to create a solid plan:\n"
        "\n"
        "1. **RESTATE** the requirements in your own words\n"
        "   - What is being asked?\n"
        "   - What are the acceptance criteria?\n"
        "   - What are the constraints?\n"
        "\n"
        "2. **EXPLORE** the existing codebase\n"
        "   - Use ide_search to find related code\n"
        "   - Use ide_symbols to understand the structure\n"
        "   - Identify files that need changes\n"
        "\n"
        "3. **IDENTIFY RISKS**\n"
        "   - What could go wrong?\n"
        "   - What assumptions are being made?\n"
        "   - Are there edge cases?\n"
        "\n"
        "4. **BREAK INTO PHASES**\n"
        "   - Phase 1: Core changes (minimum viable)\n"
        "   - Phase 2: Edge cases and error handling\n"
        "   - Phase 3: Tests and documentation\n"
        "   - Each phase should be independently committable\n"
        "\n"
        "5. **PRESENT THE PLAN** to the user\n"
        "   - List files to modify/create\n"
        "   - Describe each change\n"
        "   - Estimate complexity\n"
        "   - Wait for confirmation before proceeding"},
    {"review",
        "## Code Review Workflow\n"
        "\n"
        "Review all changed files systematically:\n"
        "\n"
        "1. **GET CONTEXT**\n"
        "   - Use ide_git_status to see changed files\n"
        "   - Use ide_git_diff to see all changes\n"
        "   - Understand the purpose of the changes\n"
        "\n"
        "2. **CHECK EACH FILE** for:\n"
        "   - [ ] Correctness: Does the logic do what it should?\n"
        "   - [ ] Edge cases: Are boundaries handled?\n"
        "   - [ ] Error handling: Are errors caught and reported?\n"
        "   - [ ] Security: Any injection, XSS, or auth issues?\n"
        "   - [ ] Performance: Any O(n^2) loops, unnecessary allocations?\n"
        "   - [ ] Naming: Are variables/functions clearly named?\n"
        "   - [ ] DRY: Any duplicated logic?\n"
        "   - [ ] Tests: Are changes covered by tests?\n"
        "\n"
        "3. **SECURITY CHECKLIST**\n"
        "   - [ ] No hardcoded secrets or API keys\n"
        "   - [ ] Input validation on all boundaries\n"
        "   - [ ] SQL queries use parameterized statements\n"
        "   - [ ] User input is sanitized before rendering\n"
        "   - [ ] Auth checks on all protected routes\n"
        "   - [ ] No path traversal vulnerabilities\n"
        "\n"
        "4. **REPORT FINDINGS**\n"
        "   - Use ide_diagnostic_add for each issue found\n"
        "   - Categorize as error/warning/info\n"
        "   - Suggest specific fixes\n"
        "\n"
        "5. **SUMMARY**\n"
        "   - Overall assessment (approve/request changes)\n"
        "   - List of issues by severity\n"
        "   - Positive observations"},
    {"tdd",
        "## TDD Workflow\n"
        "\n"
        "Follow the Red-Green-Refactor cycle:\n"
        "\n"
        "1. **UNDERSTAND THE REQUIREMENT**\n"
        "   - What behavior needs to be implemented?\n"
        "   - What are the inputs and expected outputs?\n"
        "   - What are the edge cases?\n"
        "\n"
        "2. **WRITE THE TEST FIRST** (Red)\n"
        "   - Create test file if it doesn't exist\n"
        "   - Write a failing test that describes the expected behavior\n"
        "   - Use ide_create to create the test file\n"
        "   - Verify the test would fail (no implementation yet)\n"
        "\n"
        "3. **IMPLEMENT MINIMUM CODE** (Green)\n"
        "   - Write just enough code to make the test pass\n"
        "   - Don't over-engineer — simplest solution first\n"
        "   - Use ide_edit to modify source files\n"
        "\n"
        "4. **REFACTOR** (Refactor)\n"
        "   - Clean up the implementation\n"
        "   - Remove duplication\n"
        "   - Improve naming\n"
        "   - Ensure tests still pass\n"
        "\n"
        "5. **REPEAT** for next requirement\n"
        "   - Each cycle should take 5-15 minutes\n"
        "   - Commit after each green phase: ide_git_commit\n"
        "\n"
        "6. **COVERAGE CHECK**\n"
        "   - Target: 80%+ line coverage\n"
        "   - All public APIs should have tests\n"
        "   - All error paths should be tested"},
    {"refactor",
        "## Refactoring Workflow\n"
        "\n"
        "Safe, systematic refactoring:\n"
        "\n"
        "1. **IDENTIFY THE SMELL**\n"
        "   - What exactly needs improvement?\n"
        "   - Long method, large class, duplicate code, feature envy?\n"
        "   - Use ide_symbols to understand structure\n"
        "\n"
        "2. **WRITE CHARACTERIZATION TESTS**\n"
        "   - Before changing anything, capture current behavior\n"
        "   - These tests define what must NOT change\n"
        "   - Use ide_search to find all callers\n"
        "\n"
        "3. **MAKE THE CHANGE** (one refactoring at a time)\n"
        "   - Extract method/class\n"
        "   - Rename for clarity\n"
        "   - Move to better location\n"
        "   - Simplify conditionals\n"
        "   - Each step should be small and verifiable\n"
        "\n"
        "4. **VERIFY**\n"
        "   - All existing tests still pass\n"
        "   - No behavior changes (unless intentional)\n"
        "   - Use ide_git_diff to review changes\n"
        "\n"
        "5. **COMMIT**\n"
        "   - One commit per refactoring step\n"
        "   - Clear commit message: \"refactor: extract X from Y\"\n"
        "   - Use ide_git_commit"},
    {"docs",
        "## Documentation Workflow\n"
        "\n"
        "1. **SCAN FOR UNDOCUMENTED CODE**\n"
        "   - Use ide_symbols to list all functions/classes\n"
        "   - Check each for existing documentation\n"
        "   - Prioritize public APIs\n"
        "\n"
        "2. **FOR EACH UNDOCUMENTED ITEM**:\n"
        "   - Read the implementation to understand behavior\n"
        "   - Write a clear description of purpose\n"
        "   - Document parameters, return values, throws\n"
        "   - Add usage examples where helpful\n"
        "   - Use ide_insert to add doc comments\n"
        "\n"
        "3. **DOCUMENTATION STYLE**\n"
        "   - Swift: /// doc comments\n"
        "   - Python: \"\"\"docstrings\"\"\"\n"
        "   - JS/TS: /** JSDoc */\n"
        "   - Go: // Comment above declaration\n"
        "   - Match existing project style\n"
        "\n"
        "4. **UPDATE README** if architecture changed\n"
        "\n"
        "5. **COMMIT**: \"docs: add documentation for [module]\""},
    {"build-fix",
        "## Build Error Resolution Workflow\n"
        "\n"
        "1. **GATHER ERRORS**\n"
        "   - Use ide_diagnostics to see current problems\n"
        "   - Run ide_lint on all open files\n"
        "   - Categorize errors by type\n"
        "\n"
        "2. **PRIORITIZE** (fix in this order):\n"
        "   - Syntax errors (missing brackets, semicolons)\n"
        "   - Import/dependency errors\n"
        "   - Type errors\n"
        "   - Logic errors\n"
        "   - Warnings\n"
        "\n"
        "3. **FIX SYSTEMATICALLY**\n"
        "   - Fix one error at a time\n"
        "   - Start with errors that might cause cascading failures\n"
        "   - After each fix, re-run diagnostics\n"
        "   - Use ide_edit for targeted fixes\n"
        "\n"
        "4. **VERIFY**\n"
        "   - All diagnostics resolved\n"
        "   - No new errors introduced\n"
        "   - Use ide_git_diff to review all changes\n"
        "\n"
        "5. **COMMIT**: \"fix: resolve build errors in [area]\""},
    {"security-audit",
        "## Security Audit Workflow\n"
        "\n"
        "Check for OWASP Top 10 and common vulnerabilities:\n"
        "\n"
        "1. **INJECTION** (A03:2021)\n"
        "   - Search for: SQL queries, system commands, LDAP queries\n"
        "   - Use ide_search query=\"exec\\|eval\\|system\\|query\"\n"
        "   - Verify all use parameterized/prepared statements\n"
        "\n"
        "2. **BROKEN AUTH** (A07:2021)\n"
        "   - Check session management\n"
        "   - Verify password hashing (bcrypt/argon2)\n"
        "   - Check for hardcoded credentials\n"
        "   - Use ide_search query=\"password\\|secret\\|token\\|api_key\"\n"
        "\n"
        "3. **XSS** (A03:2021)\n"
        "   - Check user input rendering\n"
        "   - Verify output encoding/escaping\n"
        "   - Check for innerHTML/dangerouslySetInnerHTML usage\n"
        "\n"
        "4. **SENSITIVE DATA**\n"
        "   - Check .env files are gitignored\n"
        "   - Verify no secrets in code\n"
        "   - Check logging doesn't expose PII\n"
        "\n"
        "5. **ACCESS CONTROL** (A01:2021)\n"
        "   - Verify auth checks on all endpoints\n"
        "   - Check for IDOR vulnerabilities\n"
        "   - Verify principle of least privilege\n"
        "\n"
        "6. **REPORT**\n"
        "   - Use ide_diagnostic_add for each finding\n"
        "   - severity=error for critical issues\n"
        "   - severity=warning for potential issues\n"
        "   - Include specific remediation steps"},
    {"checkpoint",
        "## Checkpoint Workflow\n"
        "\n"
        "Create a snapshot of current progress:\n"
        "\n"
        "1. **REVIEW CHANGES**\n"
        "   - Use ide_git_status to see what changed\n"
        "   - Use ide_git_diff to review changes\n"
        "\n"
        "2. **SAVE ALL FILES**\n"
        "   - Use ide_save_all to persist all open files\n"
        "\n"
        "3. **COMMIT**\n"
        "   - Use ide_git_commit with a descriptive message\n"
        "   - Format: \"checkpoint: [what was accomplished]\"\n"
        "\n"
        "4. **VERIFY**\n"
        "   - Use ide_git_log to confirm the commit\n"
        "   - Continue working from this safe point"},
}};

// Shared by the rows function_javascript and function_generic, so an edit here changes what is
// returned for JavaScript and also for languages without a function template of their own.
const char* const kIDEFunctionJavascript = "function functionName(param) {\n"
                                        "  // TODO: implement\n"
                                        "}";
// Shared by test_typescript and test_javascript, which works because the text holds no type
// annotations; adding one would break the JavaScript use. The assertion is false on purpose, so a
// pasted template fails until a real test replaces it.
const char* const kIDETestTypescript = "describe('Feature', () => {\n"
                                    "  it('should do something', () => {\n"
                                    "    // Given\n"
                                    "    // When\n"
                                    "    // Then\n"
                                    "    expect(true).toBe(false); // Not implemented\n"
                                    "  });\n"
                                    "});";

// One code template. The body is returned as it stands: placeholders such as ClassName or
// functionName are not replaced by this class.
struct IDESnippetRow {
    // Template name, an underscore and a language key, for example "error-handler_python". The
    // language part must be one that snippetLanguage returns, or "generic"; a row keyed
    // "function_py" would never be found, because "py" is turned into "python" before the lookup.
    // Names of several words use a hyphen, which keeps the underscore as the separator.
    const char* key;
    // Template text with its own line breaks and indentation, without a final line break. It is
    // decoded as UTF-8.
    const char* body;
};

// Go indents with tabs; TypeScript, JavaScript and the generic function
// with two spaces; the others with four.
const std::array<IDESnippetRow, 37> kIDESnippetRows = {{
    {"function_swift", "func functionName(param: Type) -> ReturnType {\n"
                       "    // TODO: implement\n"
                       "}"},
    {"function_python", "def function_name(param: type) -> return_type:\n"
                        "    \"\"\"Description.\"\"\"\n"
                        "    # TODO: implement\n"
                        "    pass"},
    {"function_typescript", "function functionName(param: Type): ReturnType {\n"
                            "  // TODO: implement\n"
                            "}"},
    {"function_javascript", kIDEFunctionJavascript},
    {"function_go", "func functionName(param Type) ReturnType {\n"
                    "\t// TODO: implement\n"
                    "}"},
    {"function_rust", "fn function_name(param: Type) -> ReturnType {\n"
                      "    // TODO: implement\n"
                      "    todo!()\n"
                      "}"},
    {"function_java", "public ReturnType functionName(Type param) {\n"
                      "    // TODO: implement\n"
                      "}"},
    {"function_generic", kIDEFunctionJavascript},
    {"class_swift", "class ClassName {\n"
                    "    // MARK: - Properties\n"
                    "\n"
                    "    // MARK: - Init\n"
                    "    init() {\n"
                    "    }\n"
                    "\n"
                    "    // MARK: - Methods\n"
                    "\n"
                    "}"},
    {"class_python", "class ClassName:\n"
                     "    \"\"\"Description.\"\"\"\n"
                     "\n"
                     "    def __init__(self):\n"
                     "        pass\n"
                     "\n"
                     "    def method(self):\n"
                     "        pass"},
    {"class_typescript", "export class ClassName {\n"
                         "  constructor() {\n"
                         "  }\n"
                         "}"},
    {"class_java", "public class ClassName {\n"
                   "    public ClassName() {\n"
                   "    }\n"
                   "}"},
    {"class_generic", "class ClassName {\n"
                      "    constructor() {\n"
                      "    }\n"
                      "}"},
    {"test_swift", "import XCTest\n"
                   "\n"
                   "final class FeatureTests: XCTestCase {\n"
                   "    func testExample() {\n"
                   "        // Given\n"
                   "        // When\n"
                   "        // Then\n"
                   "        XCTFail(\"Not implemented\")\n"
                   "    }\n"
                   "}"},
    {"test_python", "import pytest\n"
                    "\n"
                    "class TestFeature:\n"
                    "    def test_example(self):\n"
                    "        # Given\n"
                    "        # When\n"
                    "        # Then\n"
                    "        assert False, \"Not implemented\""},
    {"test_typescript", kIDETestTypescript},
    {"test_javascript", kIDETestTypescript},
    {"test_go", "func TestFeature(t *testing.T) {\n"
                "\tt.Run(\"should do something\", func(t *testing.T) {\n"
                "\t\t// Given\n"
                "\t\t// When\n"
                "\t\t// Then\n"
                "\t\tt.Fatal(\"Not implemented\")\n"
                "\t})\n"
                "}"},
    {"test_rust", "#[cfg(test)]\n"
                  "mod tests {\n"
                  "    use super::*;\n"
                  "\n"
                  "    #[test]\n"
                  "    fn test_example() {\n"
                  "        // Given\n"
                  "        // When\n"
                  "        // Then\n"
                  "        todo!(\"Not implemented\");\n"
                  "    }\n"
                  "}"},
    {"test_generic", "// Test: Feature\n"
                     "// Given\n"
                     "// When\n"
                     "// Then\n"
                     "// TODO: implement test"},
    {"component_typescript", "import React from 'react';\n"
                             "\n"
                             "interface ComponentNameProps {\n"
                             "  title: string;\n"
                             "}\n"
                             "\n"
                             "export function ComponentName({ title }: ComponentNameProps) {\n"
                             "  return (\n"
                             "    <div>\n"
                             "      <h1>{title}</h1>\n"
                             "    </div>\n"
                             "  );\n"
                             "}"},
    {"component_javascript", "import React from 'react';\n"
                             "\n"
                             "export function ComponentName({ title }) {\n"
                             "  return (\n"
                             "    <div>\n"
                             "      <h1>{title}</h1>\n"
                             "    </div>\n"
                             "  );\n"
                             "}"},
    {"component_swift", "import SwiftUI\n"
                        "\n"
                        "struct ComponentName: View {\n"
                        "    let title: String\n"
                        "\n"
                        "    var body: some View {\n"
                        "        VStack {\n"
                        "            Text(title)\n"
                        "        }\n"
                        "    }\n"
                        "}\n"
                        "\n"
                        "#Preview {\n"
                        "    ComponentName(title: \"Preview\")\n"
                        "}"},
    {"component_generic", "// Component: ComponentName\n"
                          "// Props: title\n"
                          "// TODO: implement component"},
    {"error-handler_swift", "enum AppError: Error, CustomStringConvertible {\n"
                            "    case notFound(String)\n"
                            "    case invalidInput(String)\n"
                            "    case networkError(String)\n"
                            "\n"
                            "    var description: String {\n"
                            "        switch self {\n"
                            "        case .notFound(let message): return \"Not found: \\(message)\"\n"
                            "        case .invalidInput(let message): return \"Invalid input: \\(message)\"\n"
                            "        case .networkError(let message): return \"Network error: \\(message)\"\n"
                            "        }\n"
                            "    }\n"
                            "}"},
    {"error-handler_typescript", "export class AppError extends Error {\n"
                                 "  constructor(\n"
                                 "    message: string,\n"
                                 "    public code: string,\n"
                                 "    public statusCode: number = 500\n"
                                 "  ) {\n"
                                 "    super(message);\n"
                                 "    this.name = 'AppError';\n"
                                 "  }\n"
                                 "\n"
                                 "  static notFound(message: string) {\n"
                                 "    return new AppError(message, 'NOT_FOUND', 404);\n"
                                 "  }\n"
                                 "\n"
                                 "  static badRequest(message: string) {\n"
                                 "    return new AppError(message, 'BAD_REQUEST', 400);\n"
                                 "  }\n"
                                 "}"},
    {"error-handler_python", "class AppError(Exception):\n"
                             "    \"\"\"Base application error.\"\"\"\n"
                             "    def __init__(self, message, code=\"UNKNOWN\"):\n"
                             "        super().__init__(message)\n"
                             "        self.code = code\n"
                             "\n"
                             "class NotFoundError(AppError):\n"
                             "    def __init__(self, message):\n"
                             "        super().__init__(message, code=\"NOT_FOUND\")\n"
                             "\n"
                             "class ValidationError(AppError):\n"
                             "    def __init__(self, message):\n"
                             "        super().__init__(message, code=\"VALIDATION\")"},
    {"error-handler_go", "type AppError struct {\n"
                         "\tCode    string\n"
                         "\tMessage string\n"
                         "\tErr     error\n"
                         "}\n"
                         "\n"
                         "func (e *AppError) Error() string {\n"
                         "\tif e.Err != nil {\n"
                         "\t\treturn fmt.Sprintf(\"%s: %s: %v\", e.Code, e.Message, e.Err)\n"
                         "\t}\n"
                         "\treturn fmt.Sprintf(\"%s: %s\", e.Code, e.Message)\n"
                         "}\n"
                         "\n"
                         "func NewNotFound(message string) *AppError {\n"
                         "\treturn &AppError{Code: \"NOT_FOUND\", Message: message}\n"
                         "}"},
    {"error-handler_generic", "// Error Handler\n"
                              "// Define error types:\n"
                              "// - NotFound\n"
                              "// - InvalidInput\n"
                              "// - NetworkError\n"
                              "// TODO: implement for your language"},
    {"module_typescript", "export interface ModuleConfig {\n"
                          "  // TODO: define configuration\n"
                          "}\n"
                          "\n"
                          "export function createModule(config: ModuleConfig) {\n"
                          "  // TODO: implement\n"
                          "  return {\n"
                          "    config,\n"
                          "  };\n"
                          "}"},
    {"module_python", "\"\"\"Module: module_name\"\"\"\n"
                      "\n"
                      "class ModuleConfig:\n"
                      "    \"\"\"Module configuration.\"\"\"\n"
                      "    pass\n"
                      "\n"
                      "def create_module(config: ModuleConfig):\n"
                      "    \"\"\"Create and return module instance.\"\"\"\n"
                      "    # TODO: implement\n"
                      "    pass"},
    {"module_generic", "// Module: ModuleName\n"
                       "// Config: {}\n"
                       "// TODO: implement module"},
    {"interface_typescript", "export interface InterfaceName {\n"
                             "  id: string;\n"
                             "  // TODO: define properties\n"
                             "  method(param: Type): ReturnType;\n"
                             "}"},
    {"interface_swift", "protocol InterfaceName {\n"
                        "    var id: String { get }\n"
                        "    // TODO: define requirements\n"
                        "    func method(param: Type) -> ReturnType\n"
                        "}"},
    {"interface_go", "type InterfaceName interface {\n"
                     "\tMethod(param Type) ReturnType\n"
                     "}"},
    {"interface_java", "public interface InterfaceName {\n"
                       "    ReturnType method(Type param);\n"
                       "}"},
    {"interface_generic", "// Interface: InterfaceName\n"
                          "// Methods:\n"
                          "//   method(param) -> ReturnType\n"
                          "// TODO: implement for your language"},
}};

}  // namespace

// Gives the lower-case name, such as "testing". For a category that has a row,
// ideCommandCategoryFromString turns the result back into the same value.
QString toString(IDECommandCategory category)
{
    return QLatin1String(ideCategoryEntry(category).name);
}

// Reverse of toString. The comparison is exact, so other case, surrounding spaces or an empty text
// find no row.
std::optional<IDECommandCategory> ideCommandCategoryFromString(QStringView text)
{
    for (const IDECategoryName& entry : kIDECategories) {
        if (text == QLatin1String(entry.name))
            return entry.category;
    }
    // Unlike ideCategoryEntry, unknown text gets no default category; the caller decides what that
    // means. listCommands takes it as "no filter".
    return std::nullopt;
}

// Fills both containers from the static tables. The remaining public lookups work on these copies
// and do not go back to the command, workflow or snippet tables.
IDECommandPalette::IDECommandPalette()
{
    for (const IDECommandRow& row : kIDECommandRows) {
        // Stays empty when no workflow has the command's name. The command is still added and
        // listed, and executing it then gives just the title and any arguments.
        QString workflow;
        // Searches the whole workflow table for each command, at most 8 times 8 comparisons with
        // the present tables, so no index is needed. There is no early exit, so with two texts of
        // the same name the later one would win.
        for (const IDEWorkflowText& text : kIDEWorkflows) {
            // Compares the characters. A plain == on two const char pointers would compare
            // addresses, and equal literals in different tables need not share one.
            if (qstrcmp(text.name, row.name) == 0)
                workflow = QString::fromUtf8(text.text);
        }
        // The values are passed by position, and the description comes before the category here,
        // the other way round from IDECommandRow.
        m_commands.append(IDECommand{QLatin1String(row.name), QLatin1String(row.description), row.category, workflow});
    }
    // The full key, language part included, is stored as one string, so snippet has to build
    // exactly the same form to find it.
    for (const IDESnippetRow& row : kIDESnippetRows)
        m_snippets.insert(QLatin1String(row.key), QString::fromUtf8(row.body));
}

// Builds the listing in three steps: filter, sort by category name, then print with a heading for
// each group. For "review" the result is the title, a blank line, "Review:" and the entries
// /review and /security-audit.
QString IDECommandPalette::listCommands(const std::optional<QString>& category) const
{
    // Two cases end in no filter: no category given, and a category that does not parse. A
    // misspelt "reviews" therefore lists all commands instead of none or an error.
    const std::optional<IDECommandCategory> only = category ? ideCommandCategoryFromString(*category) : std::nullopt;
    // Works on a copy, since the method is const and the table order in m_commands has to survive
    // the sort below.
    QList<IDECommand> taken;
    for (const IDECommand& command : m_commands) {
        if (!only || command.category == *only)
            taken.append(command);
    }
    // Brings the commands of a category together, which the heading logic below depends on:
    // "review" and "security-audit" are apart in the table, and unsorted they would get two
    // "Review:" headings. The sort must be stable to keep the table order within a category, as
    // the comparison sees those commands as equal.
    std::stable_sort(taken.begin(), taken.end(), [](const IDECommand& a, const IDECommand& b) {
        // Orders by the text and not by the enum value, so the groups run documentation,
        // navigation, planning, refactoring, review, testing.
        return toString(a.category) < toString(b.category);
    });
    // The line break inside this entry, together with the one added by the join, leaves a blank
    // line below the title.
    QStringList lines{u"Available IDE Commands:\n"_s};
    // Starts without a value so that the first command counts as a change of category and gets its
    // heading.
    std::optional<IDECommandCategory> previous;
    for (const IDECommand& command : taken) {
        // An empty optional differs from any category, and a filled one is compared by value. With
        // planning, refactoring, refactoring this prints two headings, not three.
        if (previous != command.category)
            lines.append(u"  "_s + QLatin1String(ideCategoryEntry(command.category).heading) + u':');
        previous = command.category;
        // The slash is added for display only and is not part of the stored name, so a caller that
        // takes a name from this listing has to strip it before calling execute.
        lines.append(u"    /"_s + command.name + u" \u2014 "_s + command.description);
    }
    return lines.join(u'\n');
}

// Looks the command up by exact, case-sensitive name and returns its instructions as text: "plan"
// is found, "/plan" and "Plan" are not. The arguments are passed on unparsed.
std::optional<QString> IDECommandPalette::execute(const QString& name, const std::optional<QString>& args) const
{
    for (const IDECommand& command : m_commands) {
        if (command.name != name)
            continue;
        // For "build-fix" the first line becomes "# BUILD-FIX - Systematically fix build errors",
        // followed by a blank line and the workflow.
        QString text = u"# "_s + command.name.toUpper() + u" - "_s + command.description + u"\n\n"_s + command.workflow;
        // Tests whether arguments were given, not whether they hold text: an empty string still
        // adds the heading with nothing below it. A caller that wants no such section has to pass
        // nullopt.
        if (args)
            text += u"\n\n## Arguments\n"_s + *args;
        return text;
    }
    // Tells an unknown command apart from a known one with an empty workflow, which still returns
    // its title.
    return std::nullopt;
}

// Tries the template for the language first, then the generic one of the same name. For "class"
// and "js" it looks for class_javascript, which has no row, and so returns class_generic. The
// template name is matched as given, in exact case; only the language is normalised.
std::optional<QString> IDECommandPalette::snippet(const QString& name, const QString& language) const
{
    // The language has to pass through snippetLanguage first, as the keys hold only its canonical
    // names: "function" with "golang" becomes function_go.
    const auto specific = m_snippets.constFind(name + u'_' + snippetLanguage(language));
    if (specific != m_snippets.cend())
        return *specific;
    // When the language was unknown, the first lookup already used this key, so the second just
    // repeats the miss. It matters for known languages without a template of that name, such as
    // "test" with "java".
    const auto generic = m_snippets.constFind(name + u"_generic"_s);
    if (generic != m_snippets.cend())
        return *generic;
    // Reached when the name has no generic row either, so a language gap alone does not end here
    // for the present names: each of them has one.
    return std::nullopt;
}

// Maps language names, short forms and the React variants to the language part of the snippet
// keys. Supporting a new language takes an entry here as well as rows in kIDESnippetRows; with the
// rows alone, its name would still be turned into "generic".
QString IDECommandPalette::snippetLanguage(const QString& language)
{
    // Built on the first call and shared by later ones; C++ makes that initialisation thread-safe,
    // and the table is const afterwards. The keys must be lower case because the lookup lowers its
    // input. "ruby" is recognised although no template carries it, so Ruby requests end at the
    // generic templates through the fallback in snippet.
    static const QHash<QString, QString> keys{
        {u"javascript"_s, u"javascript"_s}, {u"javascriptreact"_s, u"javascript"_s}, {u"js"_s, u"javascript"_s},
        {u"typescript"_s, u"typescript"_s}, {u"typescriptreact"_s, u"typescript"_s}, {u"ts"_s, u"typescript"_s},
        {u"python"_s, u"python"_s},         {u"py"_s, u"python"_s},                  {u"swift"_s, u"swift"_s},
        {u"go"_s, u"go"_s},                 {u"golang"_s, u"go"_s},                  {u"rust"_s, u"rust"_s},
        {u"rs"_s, u"rust"_s},               {u"java"_s, u"java"_s},                  {u"ruby"_s, u"ruby"_s},
        {u"rb"_s, u"ruby"_s},
    };
    // Lowering the input makes "TypeScript" and "TS" work alike. Anything not in the table, an
    // empty string included, becomes "generic", so the result can always be used to build a key.
    // Spaces are not trimmed.
    return keys.value(language.toLower(), u"generic"_s);
}
