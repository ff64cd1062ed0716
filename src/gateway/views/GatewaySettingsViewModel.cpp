/*
 * Backs the settings page for the chat platforms: it describes the cards, holds the edited field
 * texts, and connects, disconnects and tests platforms. loadTokens() fills m_fields from the
 * keyring and the settings, and setFieldValue() changes them in memory only. toggleConnection()
 * stores them, flips the platform in the enabled list and starts or stops it in the gateway. The
 * item string of a field is its key in the card table, in m_fields and in the keyring alike.
 * Changes meant for the page end in bump(), which emits changed().
 */
#include "gateway/views/GatewaySettingsViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "gateway/ChatPlatformGateway.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include <QRegularExpression>
#include <QVariantMap>

using namespace Qt::StringLiterals;

namespace {

// One text box on a card. The label may be empty, as on cards with a single field.
struct GatewayField {
    const char* label;
    const char* placeholder;
    bool secure;
    // Key for m_fields and for the keyring. Renaming one leaves tokens already stored under the
    // old name unread, and canConnect() and canTest() spell several of them out.
    const char* item;
    bool inSettings = false;  // a setting of its own, not a keyring item
};

struct GatewayCard {
    const char* id;
    const char* title;
    const char* symbol;
    const char* help;
    bool available;  // an adapter for it is built in this version
    // Order matters: for platforms without a rule of their own, canConnect() and canTest() look at
    // the first field only.
    QList<GatewayField> fields;
};

// Built at the first call and never changed afterwards, so the pointers handed out by
// gatewayField() and gatewayCard() stay valid.
const QList<GatewayCard>& gatewayCards()
{
    static const QList<GatewayCard> cards{
        {"telegram", "Telegram", "paperplane.fill",
         "Create a bot via @BotFather on Telegram, then paste the token here.", true,
         {{"", "Bot Token", true, "gateway_telegram_token"}}},
        {"discord", "Discord", "gamecontroller.fill",
         "Create a Discord application at https://discord.com/developers/applications, add a bot, enable MESSAGE "
         "CONTENT intent, then paste the bot token here.",
         true, {{"", "Bot Token", true, "gateway_discord_token"}}},
        {"slack", "Slack", "number",
         "Create a Slack app at https://api.slack.com/apps with Socket Mode enabled. You need a bot token (xoxb-…) "
         "and an app-level token (xapp-…) with `connections:write` scope.",
         true,
         {{"Bot Token (xoxb-…)", "xoxb-...", true, "gateway_slack_bot_token"},
          {"App-Level Token (xapp-…)", "xapp-...", true, "gateway_slack_app_token"}}},
        {"whatsapp", "WhatsApp", "phone.circle.fill",
         "Create a Meta Developer app at https://developers.facebook.com, add the WhatsApp product, and configure a "
         "webhook pointing to your tunnel URL. You need an access token, phone number ID, and app secret.",
         true,
         {{"Access Token", "Access token", true, "gateway_whatsapp_token"},
          {"Phone Number ID", "Phone Number ID", false, "gateway_whatsapp_phone_id"},
          {"App Secret (for webhook signature verification)", "App Secret", true, "gateway_whatsapp_app_secret"},
          {"Verify Token (for the webhook subscription)", "Verify token", false, "whatsAppVerifyToken", true}}},
    };
    return cards;
}

const GatewayField* gatewayField(const QString& item)
{
    for (const GatewayCard& card : gatewayCards()) {
        for (const GatewayField& field : card.fields) {
            if (item == QLatin1String(field.item))
                return &field;
        }
    }
    return nullptr;
}

// An unknown platform gives null, which itemsOf() turns into an empty list, so such a platform can
// be neither connected nor tested.
const GatewayCard* gatewayCard(const QString& platform)
{
    for (const GatewayCard& card : gatewayCards()) {
        if (platform == QLatin1String(card.id))
            return &card;
    }
    return nullptr;
}

} // namespace

GatewaySettingsViewModel::GatewaySettingsViewModel(ChatPlatformGateway& gateway, TovimbleSettingsStore& settingsStore,
                                                   const KeychainHelper& keychain, QObject* parent)
    : QObject(parent), m_gateway(&gateway), m_settingsStore(settingsStore), m_keychain(keychain)
{
    // Changes made elsewhere, such as an adapter losing its connection or another page editing the
    // settings, refresh this page in the same way as its own edits.
    connect(&gateway, &ChatPlatformGateway::adapterStatusesChanged, this, &GatewaySettingsViewModel::bump);
    connect(&gateway, &ChatPlatformGateway::adaptersChanged, this, &GatewaySettingsViewModel::bump);
    connect(&settingsStore, &TovimbleSettingsStore::settingsChanged, this, &GatewaySettingsViewModel::bump);
}

void GatewaySettingsViewModel::bump()
{
    // Raised before the signal, so a slot that reads the revision already sees the new number.
    ++m_revision;
    emit changed();
}

// Uses m_gateway without a check, so callers test it first. Only a KeychainError is turned into a
// message here; other exceptions pass through.
void GatewaySettingsViewModel::startPlatforms(const QStringList& platforms)
{
    try {
        m_gateway->start(platforms);
    } catch (const KeychainError& error) {
        // Shown where the person just asked, under the cards.
        qCWarning(lcGateway).noquote() << "Gateway: could not start:" << error.message();
        // Shares the place of the connection test's result, so the next test clears it. It is not
        // a setting, which is why bump() is called by hand.
        m_testResult = u"Could not start: %1"_s.arg(error.message());
        bump();
    }
}

bool GatewaySettingsViewModel::isEnabled() const
{
    return m_settingsStore.settings().platformGateway.isEnabled;
}

void GatewaySettingsViewModel::setIsEnabled(bool enabled)
{
    // Keeps a repeated "on" from starting the platforms a second time.
    if (enabled == isEnabled())
        return;
    // The setting changes before the gateway acts and is not taken back when startPlatforms()
    // reports a keyring error: the switch stays on and is saved that way.
    m_settingsStore.editSettings([&](TovimbleSettings& s) { s.platformGateway.isEnabled = enabled; });
    if (m_gateway) {
        if (enabled)
            startPlatforms(m_settingsStore.settings().platformGateway.enabledPlatforms);
        else
            m_gateway->stop();
    }
    m_settingsStore.save();
}

// The map keys are the names the page reads, so they must change together with it. Field values
// are not included, only the item under which each is found.
QVariantList GatewaySettingsViewModel::platforms()
{
    QVariantList list;
    for (const GatewayCard& card : gatewayCards()) {
        QVariantList fields;
        // Labels and placeholders hold characters such as "…" and need UTF-8; the item keys are
        // plain ASCII.
        for (const GatewayField& field : card.fields)
            fields << QVariantMap{{u"label"_s, QString::fromUtf8(field.label)},
                                  {u"placeholder"_s, QString::fromUtf8(field.placeholder)},
                                  {u"secure"_s, field.secure},
                                  {u"item"_s, QString::fromLatin1(field.item)}};
        list << QVariantMap{{u"id"_s, QString::fromLatin1(card.id)}, {u"title"_s, QString::fromUtf8(card.title)},
                            {u"symbol"_s, QString::fromLatin1(card.symbol)}, {u"help"_s, QString::fromUtf8(card.help)},
                            {u"available"_s, card.available}, {u"fields"_s, fields}};
    }
    return list;
}

int GatewaySettingsViewModel::connectedCount() const
{
    return m_gateway ? m_gateway->connectedCount() : 0;
}

QString GatewaySettingsViewModel::allowedUsersNote() const
{
    return u"Only the user IDs listed on a card may talk to the agent; with none listed, nobody can."_s;
}

// Replaces whatever was typed but not yet stored. A keyring item that does not exist shows as an
// empty field.
void GatewaySettingsViewModel::loadTokens()
{
    for (const GatewayCard& card : gatewayCards()) {
        for (const GatewayField& field : card.fields) {
            const QString item = QString::fromLatin1(field.item);
            if (field.inSettings)
                m_fields.insert(item, m_settingsStore.settings().platformGateway.whatsAppVerifyToken);
            else
                m_fields.insert(item, m_keychain.readAPIKey(item).value_or(QString()));
        }
    }
    // One refresh after all fields are in, not one for each.
    bump();
}

void GatewaySettingsViewModel::setFieldValue(const QString& item, const QString& value)
{
    // An unchanged text sends no signal, so a text box that writes its value back on changed()
    // does not go round in a loop.
    if (m_fields.value(item) == value)
        return;
    m_fields.insert(item, value);
    bump();
}

// Blanks alone count as empty, in line with saveToken(), which trims the text and would delete
// such an item.
bool GatewaySettingsViewModel::filled(const QString& item) const
{
    return !m_fields.value(item).trimmed().isEmpty();
}

QStringList GatewaySettingsViewModel::itemsOf(const QString& platform) const
{
    QStringList items;
    if (const GatewayCard* card = gatewayCard(platform)) {
        for (const GatewayField& field : card->fields)
            items << QString::fromLatin1(field.item);
    }
    return items;
}

// Tells whether the platform is switched on in the settings, not whether its adapter is online;
// status() answers that.
bool GatewaySettingsViewModel::isConnected(const QString& platform) const
{
    return m_settingsStore.settings().platformGateway.enabledPlatforms.contains(platform);
}

QString GatewaySettingsViewModel::status(const QString& platform) const
{
    if (!m_gateway)
        return toString(PlatformAdapterStatus::disconnected);
    // A platform with no entry in the gateway's map, for instance one that was never started,
    // reads as disconnected.
    return toString(m_gateway->adapterStatuses().value(platform, PlatformAdapterStatus::disconnected));
}

QString GatewaySettingsViewModel::statusDetail(const QString& platform) const
{
    // The shared pointer keeps the adapter alive for the call below, and is empty when there is no
    // gateway or no such adapter.
    const std::shared_ptr<PlatformAdapter> adapter =
        m_gateway ? m_gateway->adapters().value(platform) : std::shared_ptr<PlatformAdapter>();
    return adapter ? adapter->statusDetail() : QString();
}

bool GatewaySettingsViewModel::canConnect(const QString& platform) const
{
    // The same action also disconnects, so it must stay possible after the fields have been
    // emptied.
    if (isConnected(platform))
        return true;
    // Slack needs both tokens: the app token opens the socket for incoming messages, the bot token
    // serves the Web API.
    if (platform == platformids::slack)
        return filled(u"gateway_slack_bot_token"_s) && filled(u"gateway_slack_app_token"_s);
    // Deliveries are checked against the app secret: no secret, no start.
    if (platform == platformids::whatsapp)
        return filled(u"gateway_whatsapp_token"_s) && filled(u"gateway_whatsapp_phone_id"_s)
            && filled(u"gateway_whatsapp_app_secret"_s);
    const QStringList items = itemsOf(platform);
    // Telegram, for example, needs just its bot token. The empty check must come first, because
    // first() on an empty list is not allowed.
    return !items.isEmpty() && filled(items.first());
}

bool GatewaySettingsViewModel::canTest(const QString& platform) const
{
    // One test at a time for the whole page, as there is a single flag and a single result.
    if (m_isTesting)
        return false;
    // Asks for less than canConnect(): the app secret is used for incoming deliveries, which a
    // test does not need.
    if (platform == platformids::whatsapp)
        return filled(u"gateway_whatsapp_token"_s) && filled(u"gateway_whatsapp_phone_id"_s);
    const QStringList items = itemsOf(platform);
    return !items.isEmpty() && filled(items.first());
}

// Stores the trimmed text, while m_fields keeps what was typed.
void GatewaySettingsViewModel::saveToken(const QString& item)
{
    const QString value = m_fields.value(item).trimmed();
    if (const GatewayField* field = gatewayField(item); field && field->inSettings) {
        // Changes the settings in memory only; toggleConnection() calls save() once at its end.
        m_settingsStore.editSettings([&](TovimbleSettings& s) { s.platformGateway.whatsAppVerifyToken = value; });
        return;
    }
    // An emptied field removes the keyring item, so no blank token stays behind.
    if (value.isEmpty())
        m_keychain.delete_(KeychainHelper::apiKeyAccount(item));
    else
        m_keychain.saveAPIKey(value, item);
}

// Stores the fields first, so the new tokens are in place before the platform starts. This happens
// on disconnecting too.
void GatewaySettingsViewModel::toggleConnection(const QString& platform)
{
    for (const QString& item : itemsOf(platform))
        saveToken(item);
    // Works on a copy: with telegram and slack enabled, toggling slack leaves telegram, and
    // toggling it again appends slack at the end.
    QStringList enabled = m_settingsStore.settings().platformGateway.enabledPlatforms;
    const bool connecting = !enabled.contains(platform);
    if (connecting)
        enabled.append(platform);
    else
        enabled.removeAll(platform);
    m_settingsStore.editSettings([&](TovimbleSettings& s) { s.platformGateway.enabledPlatforms = enabled; });
    // Only this platform starts or stops; the others keep running.
    if (m_gateway) {
        // Stopping does not depend on the main switch, but starting does. With the gateway off the
        // platform is only noted in the list, and setIsEnabled(true) starts it later.
        if (!connecting)
            m_gateway->stopPlatform(platform);
        else if (isEnabled())
            startPlatforms({platform});
    }
    m_settingsStore.save();
}

QString GatewaySettingsViewModel::allowedUsers(const QString& platform) const
{
    return m_settingsStore.settings().platformGateway.allowedUserIDs.value(platform).join(u", "_s);
}

void GatewaySettingsViewModel::setAllowedUsers(const QString& platform, const QString& text)
{
    // Commas, spaces and line breaks all separate, in runs of any length: "12, 34 12" gives 12 and
    // 34. The text from allowedUsers() therefore reads back as the same list.
    static const QRegularExpression separators(u"[,\\s]+"_s);
    QStringList ids = text.split(separators, Qt::SkipEmptyParts);
    ids.removeDuplicates();
    // The order counts in this comparison, so the same IDs in another order are saved again.
    if (ids == m_settingsStore.settings().platformGateway.allowedUserIDs.value(platform))
        return;
    m_settingsStore.editSettings([&](TovimbleSettings& s) {
        // An empty list removes the platform's entry, which reads back as an empty list just the
        // same.
        if (ids.isEmpty())
            s.platformGateway.allowedUserIDs.remove(platform);
        else
            s.platformGateway.allowedUserIDs.insert(platform, ids);
    });
    m_settingsStore.save();
}

// Returns without waiting for the network; the outcome arrives later through changed().
void GatewaySettingsViewModel::testPlatform(const QString& platform)
{
    runDetached(test(platform), lcGateway, u"Testing a platform"_s);
}

QCoro::Task<void> GatewaySettingsViewModel::test(QString platform)
{
    QPointer<GatewaySettingsViewModel> self(this);
    // Set before the first wait, so canTest() already refuses a second test while this one is
    // running.
    m_isTesting = true;
    m_testResult.reset();
    bump();
    // Tests the adapter the gateway already has, so tokens typed but not yet connected are not
    // tried. Holding the shared pointer keeps the adapter alive during the wait, even if the
    // platform is stopped meanwhile.
    const std::shared_ptr<PlatformAdapter> adapter =
        m_gateway ? m_gateway->adapters().value(platform) : std::shared_ptr<PlatformAdapter>();
    QString result;
    if (!adapter) {
        result = u"Adapter not started. Connect first."_s;
    } else {
        try {
            QCoro::Task<bool> testing = adapter->testConnection();
            const bool reachable = co_await testing;
            result = reachable ? u"Success! Bot is reachable."_s : u"Connection failed."_s;
        } catch (const std::exception& error) {
            // Turning the exception into text lets the code below run, which clears the testing
            // flag after a failure as well.
            result = u"Error: "_s + QString::fromUtf8(error.what());
        }
    }
    // The page may have been closed during the wait, and then there is no flag or result left to
    // set.
    if (!self)
        co_return;
    m_isTesting = false;
    m_testResult = result;
    bump();
}
