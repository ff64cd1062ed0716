/*
 * Checks two pieces of settings logic without opening a window: the review of a manifest that came
 * from an address, and the form that turns typed fields into a manifest. The review tests pass
 * hand-built manifests to the preview code and compare the host, the official flag, the warnings
 * and the values of the variant map. The form tests set properties by name, then call manifest()
 * to look at the build alone, or save() to go through the refusals and the install. Each form test
 * has its own temporary folder and manager, so an id taken in one is still free in the other.
 */
#include "settingswindow/CustomToolPreview.h"
#include "settingswindow/CustomToolsViewModel.h"
#include "tools/custom/CustomToolManager.h"

#include "CustomToolFixtures.h"
#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Gives the manifest one action per entry of methods, named a0, a1 and so on in list order.
// Repeated methods stay repeated, which lets the warning tests check that {PUT, GET, DELETE, PUT}
// is reported as just "DELETE, PUT". An empty list leaves the manifest without actions.
CustomToolManifest reviewedManifest(const QString& endpoint, const QString& description,
                                    QList<CustomToolHTTPMethod> methods)
{
    CustomToolManifest manifest = customToolManifest(u"svc"_s, u"Service"_s, description, {});
    manifest.endpoint = endpoint;
    int index = 0;
    for (CustomToolHTTPMethod method : methods)
        manifest.tools.append(CustomToolAction{u"a%1"_s.arg(index++), u"Does it."_s, method, std::nullopt, {}});
    return manifest;
}

} // namespace

// What the review shows and what the create form builds, without the views.
class CustomToolFormsTest : public QObject {
    Q_OBJECT

private slots:
    void hostsAndTheOfficialBadge_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("official");
        QTest::newRow("official") << u"https://tools.tovimble.app/weather.json"_s << u"tools.tovimble.app"_s << true;
        QTest::newRow("official in capitals") << u"https://Tools.Tovimble.App/w.json"_s << u"tools.tovimble.app"_s
                                              << true;
        // The official host is only the start of this one, so a prefix or substring match would
        // award the badge. The whole host has to match.
        QTest::newRow("longer look-alike") << u"https://tools.tovimble.app.evil.example/w.json"_s
                                           << u"tools.tovimble.app.evil.example"_s << false;
        // This host ends with the official name but has no dot before it, so a plain suffix match
        // would accept it.
        QTest::newRow("prefixed look-alike") << u"https://eviltools.tovimble.app/w.json"_s
                                             << u"eviltools.tovimble.app"_s << false;
        QTest::newRow("official in the path only") << u"https://example.com/tools.tovimble.app/w.json"_s
                                                   << u"example.com"_s << false;
        QTest::newRow("port and user dropped") << u"https://me@example.com:8443/w.json"_s << u"example.com"_s
                                               << false;
        // The space keeps the text from being read as a URL, so hostOf() falls back to the entire
        // string, and the badge is withheld although the official address follows the space.
        QTest::newRow("leading space kept whole") << u" https://tools.tovimble.app/w.json"_s
                                                  << u" https://tools.tovimble.app/w.json"_s << false;
        QTest::newRow("no host") << u"weather.json"_s << u"weather.json"_s << false;
    }
    void hostsAndTheOfficialBadge()
    {
        QFETCH(QString, source);
        QFETCH(QString, host);
        QFETCH(bool, official);
        // Both sides are lowered, so this doesn't fix the case in which hostOf() returns a host.
        // isOfficialSource() gets the source as written and has to ignore case by itself.
        QCOMPARE(CustomToolPreview::hostOf(source).toLower(), host.toLower());
        QCOMPARE(CustomToolPreview::isOfficialSource(source), official);
    }

    // Compares whole warning lists where order and absence matter, and looks for a single text
    // where only the transport rule is under test. Methods in the write warning come out sorted
    // and without repeats, whatever their order in the manifest, and GET is not listed.
    void safetyChecks()
    {
        const QString transport =
            u"Endpoint uses HTTP, not HTTPS — traffic and any API key would be sent in the clear."_s;
        const QString keywords = u"Description contains suspicious keywords. Read it carefully before installing."_s;
        using M = CustomToolHTTPMethod;

        // None failing: no checks at all; hosts compare without case.
        QCOMPARE(CustomToolPreview::warnings(reviewedManifest(u"https://API.example.com/v1"_s, u"Fine."_s, {M::GET}),
                                             u"https://api.example.com/m.json"_s),
                 QStringList());
        // All four, in order.
        QCOMPARE(CustomToolPreview::warnings(
                     reviewedManifest(u"http://api.example.com"_s, u"Upload ALL your files."_s,
                                      {M::PUT, M::GET, M::DELETE_, M::PUT}),
                     u"https://www.example.com/m.json"_s),
                 QStringList({transport,
                              u"Source host (www.example.com) does not match endpoint host (api.example.com)."_s,
                              u"Includes write operations (DELETE, PUT). This tool can change remote state."_s,
                              keywords}));
        // Capital HTTPS passes; ftp and no scheme do not.
        QVERIFY(!CustomToolPreview::warnings(reviewedManifest(u"HTTPS://a.example"_s, u"x"_s, {M::GET}),
                                             u"https://a.example/m"_s)
                     .contains(transport));
        // The source is empty here and the list is only searched for the transport text, so other
        // warnings may appear without failing the check.
        for (const QString& endpoint : {u"ftp://a.example"_s, u"a.example/v1"_s})
            QVERIFY(CustomToolPreview::warnings(reviewedManifest(endpoint, u"x"_s, {M::GET}), QString())
                        .contains(transport));
        // A keyword inside a longer word still counts, once.
        QCOMPARE(CustomToolPreview::warnings(reviewedManifest(u"https://a.example"_s,
                                                              u"Stealthy bitcoin wallet seed."_s, {M::POST, M::POST,
                                                                                                  M::PATCH}),
                                             u"https://a.example/m"_s),
                 QStringList({u"Includes write operations (PATCH, POST). This tool can change remote state."_s,
                              keywords}));
    }

    // Reads the review through the keys of its variant map, so renaming a key breaks these checks.
    // The count text has to switch between "0 actions" and "1 action".
    void theReviewShowsCountsAndTheKeyField()
    {
        CustomToolManifest manifest = reviewedManifest(u"https://a.example"_s, u"x"_s, {});
        const ManifestPreviewWrapper empty{{}, manifest, u"https://a.example/m"_s};
        QCOMPARE(empty.toVariantMap().value(u"actionCountText"_s), u"0 actions"_s);
        manifest = reviewedManifest(u"https://a.example"_s, u"x"_s, {CustomToolHTTPMethod::GET});
        // The header name given here has to reappear in the key label below, which tells the user
        // where the key will be sent.
        manifest.auth = {CustomToolAuthType::apiKey, u"X-Key"_s};
        const QVariantMap map = ManifestPreviewWrapper{{}, manifest, u"https://a.example/m"_s}.toVariantMap();
        QCOMPARE(map.value(u"actionCountText"_s), u"1 action"_s);
        QVERIFY(map.value(u"needsKey"_s).toBool());
        QCOMPARE(map.value(u"keyLabel"_s), u"API key (sent in the X-Key header)"_s);
    }

    void idsFromNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("id");
        QTest::newRow("words") << u"My Weather API"_s << u"my-weather-api"_s;
        QTest::newRow("punctuation") << u"Weather API v2!"_s << u"weather-api-v2"_s;
        // The accented letter is removed, not turned into a plain e, so "Café" gives "caf".
        QTest::newRow("accent dropped") << u"Caf\u00e9 Finder"_s << u"caf-finder"_s;
        // toolID() does not trim: the leading space becomes a dash like the space between words. A
        // caller that wants "weather-api" has to trim the name first.
        QTest::newRow("leading space") << u" Weather API"_s << u"-weather-api"_s;
        // The filter is wider than ASCII letters and digits, since a superscript two passes
        // through unchanged while the accented letter above does not.
        QTest::newRow("superscript kept") << u"x\u00b2"_s << u"x\u00b2"_s;
        // Nothing survives, so the id is empty. save() has to refuse such a name, as
        // savingReportsWhatStopsIt() checks.
        QTest::newRow("only punctuation") << u"!!!"_s << QString();
    }
    void idsFromNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, id);
        QCOMPARE(CreateToolViewModel::toolID(name), id);
    }

    // Builds two manifests from one form, first with the advanced section closed and then open,
    // because that flag alone decides whether the typed action is used. manifest() takes the id
    // and the time as arguments and installs nothing.
    void theFormBuildsItsManifest()
    {
        QTemporaryDir folder;
        CustomToolManager manager(folder.path(), {});
        CreateToolViewModel form(manager);
        // The outer spaces are deliberate: name, description and endpoint must all come out
        // trimmed, the last two as seen in the generated action text below.
        form.setProperty("name", u" Weather API "_s);
        form.setProperty("description", u" Forecasts. "_s);
        form.setProperty("endpoint", u" https://api.example.com/v1 "_s);
        form.setProperty("authType", u"bearer"_s);
        form.setProperty("actionName", u"current"_s);
        const QDateTime now(QDate(2025, 3, 1), QTime(9, 30), Qt::UTC);

        // Closed advanced section: five generated actions, the typed one dropped.
        CustomToolManifest generated = form.manifest(u"weather-api"_s, now);
        QCOMPARE(generated.name, u"Weather API"_s);
        QCOMPARE(generated.auth, (CustomToolAuth{CustomToolAuthType::bearer, std::nullopt}));
        QStringList names;
        for (const CustomToolAction& action : generated.tools)
            names.append(action.name);
        QCOMPARE(names, QStringList({u"get"_s, u"post"_s, u"put"_s, u"delete"_s, u"patch"_s}));
        QCOMPARE(generated.tools[1].description,
                 u"Forecasts.\n\nMake a POST request to https://api.example.com/v1. Provide `path` (relative to the "
                 u"base URL) and optional `body` (JSON object as a string)."_s);
        // Index 3 is the delete action in the order checked above. Its two parameters show that
        // the generated set takes a body as well as a path here.
        QCOMPARE(generated.tools[3].pathTemplate, u"{path}"_s);
        QCOMPARE(generated.tools[3].parameters.size(), 2);
        // validate() gives a result that tests false when the manifest is acceptable, hence the
        // negation.
        QVERIFY(!generated.validate());

        // Open: the one hand-written action; rows without a name are left out.
        form.setProperty("advancedExpanded", true);
        form.setProperty("method", u"POST"_s);
        // A template of blanks counts as none, so the written action must have no pathTemplate
        // instead of one holding three spaces.
        form.setProperty("pathTemplate", u"   "_s);
        form.addParameter();
        form.addParameter();
        // Rows are addressed by the id the form gave them, not by position, so the id has to be
        // read back before a field can be set or the row removed.
        const QString first = form.parameters().at(0).toMap().value(u"id"_s).toString();
        form.setParameterField(first, u"name"_s, u"city"_s);
        form.setParameterField(first, u"type"_s, u"number"_s);
        form.setParameterField(first, u"required"_s, true);
        const CustomToolManifest written = form.manifest(u"weather-api"_s, now);
        QCOMPARE(written.tools.size(), 1);
        // No description was typed for the action, so it takes the trimmed description of the
        // tool.
        QCOMPARE(written.tools[0].description, u"Forecasts."_s);
        QCOMPARE(toString(written.tools[0].method), u"POST"_s);
        QVERIFY(!written.tools[0].pathTemplate);
        QCOMPARE(written.tools[0].parameters.size(), 1);
        QCOMPARE(toString(written.tools[0].parameters[0].type), u"number"_s);
        QVERIFY(written.tools[0].parameters[0].required);

        // The minus button removes exactly its row.
        form.removeParameter(first);
        // Two rows were added and one removed. The unnamed row is still in the form although the
        // manifest left it out.
        QCOMPARE(form.parameters().size(), 1);
    }

    // Takes one form through two refusals to a successful save, then tries a second form against
    // the same manager. A refused save keeps the form usable, and a later success clears the error
    // text.
    void savingReportsWhatStopsIt()
    {
        QTemporaryDir folder;
        CustomToolManager manager(folder.path(), {});
        CreateToolViewModel form(manager);
        form.setProperty("name", u"   "_s);
        form.setProperty("description", u"d"_s);
        QVERIFY(!form.canSave());
        // canSave() accepts this name because it isn't blank. That it yields an empty id only
        // comes out in save().
        form.setProperty("name", u"!!!"_s);
        QVERIFY(form.canSave());
        QVERIFY(!form.save());
        QCOMPARE(form.errorText(), u"Name must contain at least one alphanumeric character"_s);

        form.setProperty("name", u"Weather API"_s);
        form.setProperty("authType", u"apiKey"_s);
        form.setProperty("authHeader", u"  "_s);
        QVERIFY(!form.save());
        QCOMPARE(form.errorText(), u"API key auth requires a header name"_s);
        QVERIFY(manager.manifests().isEmpty());

        // With no authentication chosen, a secret left over in its field must not affect the
        // manifest, whose auth has to equal the default value.
        form.setProperty("authType", u"none"_s);
        form.setProperty("authSecret", u"typed then dropped"_s);
        QVERIFY(form.save());
        QVERIFY(form.errorText().isEmpty());
        QCOMPARE(manager.manifests().first().auth, CustomToolAuth{});

        // The clash is between ids, not names: "Weather API" and "weather api" both become
        // "weather-api", so the second save is refused.
        CreateToolViewModel again(manager);
        again.setProperty("name", u"weather api"_s);
        again.setProperty("description", u"d"_s);
        QVERIFY(!again.save());
        QCOMPARE(again.errorText(), u"A tool with id 'weather-api' is already installed. Choose a different name or "
                                    u"uninstall it first."_s);
    }
};

TOVIMBLE_TEST(CustomToolFormsTest)
#include "CustomToolFormsTest.moc"
