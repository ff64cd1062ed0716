/*
 * Answers calls to shop, booking, smart-home and mail tools with made-up JSON, without contacting
 * any service. Each bridge hands its base class a table of tool definitions and implements
 * `answer()`; the base class publishes the table and runs the calls. `execute()` passes the input
 * to `answer()`, which picks a template by tool name, reads the parameters through the helpers
 * that supply defaults, and returns the JSON text or `nullopt` for a name it does not know. No
 * call leaves anything behind in a bridge, so calls may come in any order.
 */
#include "integrations/tools/SimulatedBridges.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTextBoundaryFinder>

#include <cmath>

namespace {

// Lets the constructor tables below use plain literals. The description is read as UTF-8, so it
// may hold characters outside ASCII.
QJsonObject bridgeProperty(const char* type, const char* description)
{
    return VMAppToolProvider::schemaProperty(QString::fromLatin1(type), QString::fromUtf8(description));
}

// The shortest decimal that reads back as the same double, with a point.
QString decimal(double value)
{
    // 17 significant digits are enough to restore any finite double, so this text is the fallback
    // if no shorter one matches.
    QString text = QString::number(value, 'g', 17);
    // Tries one digit more each time and stops at the first text that parses back to the same
    // value. For 29.99, one digit gives "3e+01" and two or three give "30", which do not match;
    // four give "29.99".
    for (int precision = 1; precision <= 17; ++precision) {
        const QString shorter = QString::number(value, 'g', precision);
        if (shorter.toDouble() == value) {
            text = shorter;
            break;
        }
    }
    // A whole number such as 5 comes out of the loop as "5" and becomes "5.0". Text with an
    // exponent is left alone, since ".0" after an exponent would not be a number.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

// Cuts by grapheme, not by UTF-16 unit, so an emoji or a letter with a combining accent is kept
// whole or dropped whole. The result can therefore have more than `count` QChars.
QString firstCharacters(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (int i = 0; i < count; ++i) {
        // The finder returns -1 once no boundary is left, which means the text has fewer than
        // `count` graphemes and is returned uncut. Empty text takes this path at once.
        if (finder.toNextBoundary() < 0)
            return text;
    }
    return finder.position() < 0 ? text : text.left(finder.position());
}

// Both ends are included: `bounded()` leaves out its upper limit, hence the `+ 1`. With 10000 and
// 99999 the result has five digits every time, so no padding is needed.
QString randomNumber(int low, int high)
{
    return QString::number(QRandomGenerator::system()->bounded(low, high + 1));
}

}  // namespace

SimulatedBridge::SimulatedBridge(QString appID, QString labelPrefix, QString unknownMessage,
                                 QList<Definition> definitions)
    : m_appID(std::move(appID)), m_labelPrefix(std::move(labelPrefix)), m_unknownMessage(std::move(unknownMessage)),
      m_definitions(std::move(definitions))
{
    // Walks the member, not the parameter: `definitions` has already been moved from by the time
    // the body runs.
    for (const Definition& definition : m_definitions)
        m_tools << definition.name;
}

// Builds the list anew on each call, because the same stored definitions have to be wrapped
// differently for each format. The order is that of the constructor table.
QList<QJsonObject> SimulatedBridge::toolDefinitions(ToolDefinitionFormat format) const
{
    QList<QJsonObject> out;
    for (const Definition& definition : m_definitions)
        out << toolDefinition(format, definition.name, definition.description,
                              objectSchema(definition.properties, definition.required));
    return out;
}

// Runs to its end without suspending on anything, so the cancel token is left unnamed and has no
// effect. `answer()` has to stay quick for this reason: nothing can interrupt it.
QCoro::Task<AgentToolOutput> SimulatedBridge::execute(AgentToolInput input, CancelToken)
{
    QElapsedTimer started;
    started.start();
    // The marker in front tells the reader that the data is invented. It also means that the whole
    // output is not valid JSON; code that parses it must first drop the 12 characters of
    // "[SIMULATED] ".
    if (const std::optional<QString> json = answer(input))
        co_return AgentToolOutput::succeeded(ToolOutputData::text(QStringLiteral("[SIMULATED] ") + *json), started,
                                             toolVersion());
    // Reached only when `answer()` gave `nullopt`. The message joins the bridge's own prefix and
    // the name, as in "Unknown mail tool: fax_send", so the prefix has to end with a space.
    co_return AgentToolOutput::failed(AgentToolError::notFound(m_unknownMessage + input.toolName), started,
                                      toolVersion());
}

// Returns the text with its surrounding quotes, which is why the templates below write a bare %1
// and not \"%1\". Text from a call has to pass through here before it enters a template, or a
// quote in it would end the JSON string early.
QString SimulatedBridge::jsonString(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        switch (c.unicode()) {
        case '"':
            out += QStringLiteral("\\\"");
            break;
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out + QLatin1Char('"');
}

// The fallback stands in for a missing parameter or one of another kind. An empty string counts as
// given and is returned as it is.
QString SimulatedBridge::text(const AgentToolInput& input, const QString& name, const QString& fallback)
{
    return optionalText(input, name).value_or(fallback);
}

// Keeps "not given" apart from "given but empty", which `text()` cannot do. A parameter of another
// kind, such as the number 68, counts as not given and is not converted.
std::optional<QString> SimulatedBridge::optionalText(const AgentToolInput& input, const QString& name)
{
    const auto it = input.parameters.constFind(name);
    if (it == input.parameters.constEnd() || it->kind() != ToolValue::Kind::string)
        return std::nullopt;
    return it->stringPayload();
}

// Accepts only numbers; the string "3" yields the fallback. Zero and negative values pass through,
// so a caller that needs a lower limit has to handle it.
qint64 SimulatedBridge::count(const AgentToolInput& input, const QString& name, qint64 fallback)
{
    const auto it = input.parameters.constFind(name);
    if (it == input.parameters.constEnd() || it->kind() != ToolValue::Kind::number)
        return fallback;
    const double value = it->numberPayload();
    // Not finite or beyond a 64-bit integer: the default stands.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18)
        return fallback;
    // Drops the fraction towards zero: 3.9 becomes 3 and -2.7 becomes -2. The check above has to
    // come first, as converting a double outside the range of `qint64` is undefined behaviour.
    return qint64(value);
}

// Each entry holds name, description, properties and required names, in that order. The tool and
// parameter names are spelled again in `answer()`, so change both together: a tool renamed only
// here would be offered to the agent and then answered with "Unknown e-commerce tool: ".
ECommerceBridge::ECommerceBridge()
    : SimulatedBridge(
          QStringLiteral("bridge_ecommerce"), QStringLiteral("E-commerce: "), QStringLiteral("Unknown e-commerce tool: "),
          {{QStringLiteral("product_search"),
            QStringLiteral("Search for products across connected e-commerce platforms. Returns product names, prices, "
                           "ratings, and availability."),
            {{QStringLiteral("query"), bridgeProperty("string", "Product search query")},
             {QStringLiteral("max_results"), bridgeProperty("integer", "Max results (1-20)")}},
            {QStringLiteral("query")}},
           {QStringLiteral("price_compare"), QStringLiteral("Compare prices for a product across multiple platforms."),
            {{QStringLiteral("product"), bridgeProperty("string", "Product name or URL")}},
            {QStringLiteral("product")}},
           {QStringLiteral("place_order"),
            QStringLiteral("Place an order on a connected e-commerce platform. REQUIRES USER CONFIRMATION before "
                           "completing purchase."),
            {{QStringLiteral("product_id"), bridgeProperty("string", "Product ID")},
             {QStringLiteral("quantity"), bridgeProperty("integer", "Quantity")}},
            {QStringLiteral("product_id")}}})
{
}

// The required lists only inform the caller; they are not checked here. A call without them still
// gets an answer, built from the defaults.
std::optional<QString> ECommerceBridge::answer(const AgentToolInput& input) const
{
    if (input.toolName == QLatin1String("product_search")) {
        const QString query = text(input, QStringLiteral("query"), QStringLiteral("item"));
        const qint64 maxResults = count(input, QStringLiteral("max_results"), 5);
        // Each entry is a finished JSON object, and joining them with commas gives valid JSON for
        // an empty list too. The first product is prod_1 with price 10 + 19.99 = 29.99 and rating
        // 0.1 + 4 = 4.1.
        QStringList products;
        // Below one product nothing is listed.
        for (qint64 i = 1; i <= std::min<qint64>(maxResults, 5); ++i)
            products << QStringLiteral("{\"id\": %1, \"name\": %2, \"price\": %3, \"rating\": %4, \"in_stock\": true, "
                                       "\"seller\": %5}")
                            .arg(jsonString(QStringLiteral("prod_%1").arg(i)),
                                 jsonString(query + QStringLiteral(" - Option ") + QString::number(i)),
                                 decimal(double(i) * 10 + 19.99), decimal(double(i) * 0.1 + 4),
                                 jsonString(QStringLiteral("Store %1").arg(i)));
        // One arg() call: text from the call is never scanned for markers again.
        return QStringLiteral("{\"results\": [%1], \"total\": %2}")
            .arg(products.join(QStringLiteral(", ")), QString::number(maxResults));
    }
    // Only the product name varies; the platforms and prices are part of the template.
    if (input.toolName == QLatin1String("price_compare"))
        return QStringLiteral("{\"product\": %1, \"prices\": [{\"platform\": \"Amazon\", \"price\": 29.99, \"shipping\": "
                              "\"Free\"}, {\"platform\": \"eBay\", \"price\": 27.50, \"shipping\": 4.99}, {\"platform\": "
                              "\"Walmart\", \"price\": 31.00, \"shipping\": \"Free\"}], \"best_deal\": \"eBay\"}")
            .arg(jsonString(text(input, QStringLiteral("product"), QStringLiteral("item"))));
    // Stops at the request for confirmation on every call, and nothing is remembered between
    // calls. The quantity is turned into text first because the `arg()` overload that fills
    // several markers at once takes strings only.
    if (input.toolName == QLatin1String("place_order"))
        return QStringLiteral("{\"status\": \"confirmation_required\", \"order_summary\": {\"product_id\": %1, "
                              "\"quantity\": %2, \"estimated_total\": 39.99, \"estimated_delivery\": \"3-5 business "
                              "days\"}, \"message\": \"Please confirm this order before it is placed.\"}")
            .arg(jsonString(text(input, QStringLiteral("product_id"), QStringLiteral("unknown"))),
                 QString::number(count(input, QStringLiteral("quantity"), 1)));
    // Tells `execute()` that the name belongs to no tool of this bridge. A new tool needs its
    // branch above this line.
    return std::nullopt;
}

// The parameters left out of the required lists (`time`, `provider` and `from`) get "19:00",
// "First Available" and "SFO" from `answer()`.
BookingBridge::BookingBridge()
    : SimulatedBridge(
          QStringLiteral("bridge_bookings"), QStringLiteral("Booking: "), QStringLiteral("Unknown booking tool: "),
          {{QStringLiteral("restaurant_reserve"), QStringLiteral("Make a restaurant reservation via OpenTable/Resy."),
            {{QStringLiteral("restaurant"), bridgeProperty("string", "Restaurant name or cuisine")},
             {QStringLiteral("date"), bridgeProperty("string", "Date (YYYY-MM-DD)")},
             {QStringLiteral("time"), bridgeProperty("string", "Time (HH:MM)")},
             {QStringLiteral("party_size"), bridgeProperty("integer", "Number of guests")}},
            {QStringLiteral("restaurant"), QStringLiteral("date"), QStringLiteral("party_size")}},
           {QStringLiteral("appointment_book"), QStringLiteral("Schedule an appointment (medical, salon, etc.)."),
            {{QStringLiteral("service"), bridgeProperty("string", "Type of appointment")},
             {QStringLiteral("date"), bridgeProperty("string", "Preferred date")},
             {QStringLiteral("provider"), bridgeProperty("string", "Preferred provider (optional)")}},
            {QStringLiteral("service"), QStringLiteral("date")}},
           {QStringLiteral("travel_search"), QStringLiteral("Search for flights, hotels, or car rentals."),
            {{QStringLiteral("type"), bridgeProperty("string", "flight, hotel, or car")},
             {QStringLiteral("from"), bridgeProperty("string", "Origin")},
             {QStringLiteral("to"), bridgeProperty("string", "Destination")},
             {QStringLiteral("date"), bridgeProperty("string", "Date")}},
            {QStringLiteral("type"), QStringLiteral("to"), QStringLiteral("date")}}})
{
}

// The confirmation numbers are drawn anew for each call, so two equal requests give different
// texts; a test should compare the other fields or only the "RES-" and "APT-" prefixes.
std::optional<QString> BookingBridge::answer(const AgentToolInput& input) const
{
    if (input.toolName == QLatin1String("restaurant_reserve"))
        return QStringLiteral("{\"status\": \"confirmed\", \"reservation\": {\"restaurant\": %1, \"date\": %2, "
                              "\"time\": %3, \"party_size\": %4, \"confirmation_id\": %5}}")
            .arg(jsonString(text(input, QStringLiteral("restaurant"), QStringLiteral("restaurant"))),
                 jsonString(text(input, QStringLiteral("date"), QStringLiteral("2026-04-10"))),
                 jsonString(text(input, QStringLiteral("time"), QStringLiteral("19:00"))),
                 QString::number(count(input, QStringLiteral("party_size"), 2)),
                 jsonString(QStringLiteral("RES-") + randomNumber(10000, 99999)));
    if (input.toolName == QLatin1String("appointment_book"))
        return QStringLiteral("{\"status\": \"booked\", \"appointment\": {\"service\": %1, \"date\": %2, \"provider\": "
                              "%3, \"time\": \"10:30 AM\", \"confirmation_id\": %4}}")
            .arg(jsonString(text(input, QStringLiteral("service"), QStringLiteral("appointment"))),
                 jsonString(text(input, QStringLiteral("date"), QStringLiteral("2026-04-10"))),
                 jsonString(text(input, QStringLiteral("provider"), QStringLiteral("First Available"))),
                 jsonString(QStringLiteral("APT-") + randomNumber(10000, 99999)));
    if (input.toolName == QLatin1String("travel_search")) {
        const QString type = text(input, QStringLiteral("type"), QStringLiteral("flight"));
        // Already quoted and escaped here, so the templates below insert it as it stands.
        const QString to = jsonString(text(input, QStringLiteral("to"), QStringLiteral("NYC")));
        // The comparison is exact and case-sensitive. Any type other than "hotel" or "car",
        // including "Hotel", falls through to the flights at the end. The single `arg()` call
        // fills both places marked %1.
        if (type == QLatin1String("hotel"))
            return QStringLiteral("{\"results\": [{\"name\": \"Grand Hotel\", \"location\": %1, \"price_per_night\": "
                                  "189, \"rating\": 4.5}, {\"name\": \"City Inn\", \"location\": %1, "
                                  "\"price_per_night\": 129, \"rating\": 4.2}]}")
                .arg(to);
        if (type == QLatin1String("car"))
            return QStringLiteral("{\"results\": [{\"company\": \"Hertz\", \"car_type\": \"Sedan\", \"price_per_day\": "
                                  "45}, {\"company\": \"Enterprise\", \"car_type\": \"SUV\", \"price_per_day\": 65}]}");
        // Read only now, since the hotel and car answers do not use origin or date.
        const QString from = jsonString(text(input, QStringLiteral("from"), QStringLiteral("SFO")));
        const QString date = jsonString(text(input, QStringLiteral("date"), QStringLiteral("2026-04-15")));
        return QStringLiteral("{\"results\": [{\"airline\": \"United\", \"from\": %1, \"to\": %2, \"date\": %3, "
                              "\"price\": 299, \"departure\": \"08:00\", \"arrival\": \"16:30\"}, {\"airline\": "
                              "\"Delta\", \"from\": %1, \"to\": %2, \"date\": %3, \"price\": 349, \"departure\": "
                              "\"10:15\", \"arrival\": \"18:45\"}]}")
            .arg(from, to, date);
    }
    return std::nullopt;
}

// `value` is declared as a string even for temperatures, and this matters: `optionalText()` passes
// over a value sent as a number.
SmartHomeBridge::SmartHomeBridge()
    : SimulatedBridge(
          QStringLiteral("bridge_smarthome"), QStringLiteral("Smart Home: "), QStringLiteral("Unknown smart home tool: "),
          {{QStringLiteral("device_control"),
            QStringLiteral("Control a smart home device (lights, thermostat, locks, etc.)."),
            {{QStringLiteral("device"), bridgeProperty("string", "Device name")},
             {QStringLiteral("action"), bridgeProperty("string", "on, off, set, toggle")},
             {QStringLiteral("value"), bridgeProperty("string", "Value for set actions (e.g., temperature)")}},
            {QStringLiteral("device"), QStringLiteral("action")}},
           {QStringLiteral("scene_activate"),
            QStringLiteral("Activate a smart home scene (e.g., 'movie mode', 'goodnight')."),
            {{QStringLiteral("scene"), bridgeProperty("string", "Scene name")}},
            {QStringLiteral("scene")}},
           {QStringLiteral("sensor_read"),
            QStringLiteral("Read sensor data (temperature, humidity, motion, energy usage)."),
            {{QStringLiteral("sensor"), bridgeProperty("string", "Sensor name or room")},
             {QStringLiteral("metric"), bridgeProperty("string", "What to read: temperature, humidity, motion, energy")}},
            {QStringLiteral("sensor")}}})
{
}

std::optional<QString> SmartHomeBridge::answer(const AgentToolInput& input) const
{
    if (input.toolName == QLatin1String("device_control")) {
        const QString action = text(input, QStringLiteral("action"), QStringLiteral("toggle"));
        const std::optional<QString> value = optionalText(input, QStringLiteral("value"));
        // "set" with the value "68" gives "set to 68"; "on" without a value stays "on". This needs
        // `optionalText()`, because a default text could not show that no value was sent.
        const QString state = value ? action + QStringLiteral(" to ") + *value : action;
        return QStringLiteral("{\"device\": %1, \"action\": %2, \"new_state\": %3, \"success\": true}")
            .arg(jsonString(text(input, QStringLiteral("device"), QStringLiteral("device"))), jsonString(action),
                 jsonString(state));
    }
    if (input.toolName == QLatin1String("scene_activate"))
        return QStringLiteral("{\"scene\": %1, \"activated\": true, \"devices_affected\": 4}")
            .arg(jsonString(text(input, QStringLiteral("scene"), QStringLiteral("default"))));
    if (input.toolName == QLatin1String("sensor_read")) {
        const QString metric = text(input, QStringLiteral("metric"), QStringLiteral("temperature"));
        // The temperature reading is the starting value and stays unless one of the three other
        // metrics matches exactly.
        QString reading = QStringLiteral("{\"value\": 72.0, \"unit\": \"\u00B0F\"}");
        if (metric == QLatin1String("humidity"))
            reading = QStringLiteral("{\"value\": 45, \"unit\": \"%\"}");
        else if (metric == QLatin1String("motion"))
            reading = QStringLiteral("{\"detected\": false, \"last_motion\": \"2 hours ago\"}");
        else if (metric == QLatin1String("energy"))
            reading = QStringLiteral("{\"value\": 1.2, \"unit\": \"kWh\", \"period\": \"today\"}");
        // `reading` is itself a JSON object and goes in without `jsonString()`, which would turn
        // it into a quoted string. Sensor and metric come from the call and are escaped.
        return QStringLiteral("{\"sensor\": %1, \"metric\": %2, \"reading\": %3}")
            .arg(jsonString(text(input, QStringLiteral("sensor"), QStringLiteral("living room"))), jsonString(metric),
                 reading);
    }
    return std::nullopt;
}

MailBridge::MailBridge()
    : SimulatedBridge(
          QStringLiteral("bridge_mail"), QStringLiteral("Mail: "), QStringLiteral("Unknown mail tool: "),
          {{QStringLiteral("letter_generate"), QStringLiteral("Generate a formatted letter or postcard."),
            {{QStringLiteral("content"), bridgeProperty("string", "Letter content")},
             {QStringLiteral("format"), bridgeProperty("string", "letter or postcard")},
             {QStringLiteral("recipient_name"), bridgeProperty("string", "Recipient name")},
             {QStringLiteral("recipient_address"), bridgeProperty("string", "Recipient mailing address")}},
            {QStringLiteral("content"), QStringLiteral("format")}},
           {QStringLiteral("physical_mail_send"),
            QStringLiteral("Send a physical letter/postcard via print-mail service. REQUIRES USER CONFIRMATION."),
            {{QStringLiteral("letter_id"), bridgeProperty("string", "ID of the generated letter")},
             {QStringLiteral("return_address"), bridgeProperty("string", "Return address")}},
            {QStringLiteral("letter_id")}}})
{
}

// The letter number is random and not stored. `physical_mail_send` therefore repeats whatever
// `letter_id` it is given, without looking up a letter.
std::optional<QString> MailBridge::answer(const AgentToolInput& input) const
{
    // The preview is cut to 100 graphemes before it is escaped. In the other order the cut could
    // fall inside an escape such as \n and break the JSON, and escapes would count towards the
    // limit.
    if (input.toolName == QLatin1String("letter_generate"))
        return QStringLiteral("{\"letter_id\": %1, \"format\": %2, \"recipient\": %3, \"pages\": 1, \"preview\": %4, "
                              "\"status\": \"draft\"}")
            .arg(jsonString(QStringLiteral("LTR-") + randomNumber(100000, 999999)),
                 jsonString(text(input, QStringLiteral("format"), QStringLiteral("letter"))),
                 jsonString(text(input, QStringLiteral("recipient_name"), QStringLiteral("Recipient"))),
                 jsonString(firstCharacters(text(input, QStringLiteral("content"), QString()), 100) +
                            QStringLiteral("...")));
    // Like `place_order`, it ends at the request for confirmation; a second call with the same
    // `letter_id` gets the same answer again.
    if (input.toolName == QLatin1String("physical_mail_send"))
        return QStringLiteral("{\"status\": \"confirmation_required\", \"letter_id\": %1, \"estimated_delivery\": "
                              "\"5-7 business days\", \"cost\": 1.50, \"message\": \"Please confirm before sending.\"}")
            .arg(jsonString(text(input, QStringLiteral("letter_id"), QStringLiteral("unknown"))));
    return std::nullopt;
}
