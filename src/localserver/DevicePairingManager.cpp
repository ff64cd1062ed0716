/*
 * Keeps the paired devices in memory and in one JSON file, and draws the PIN that lets a new one
 * in. pair() does not check the PIN itself, so tryPIN() must come first; it hands out a token
 * whose hash validate() and isPaired() later look for. The guess counter, the pause flag, the PIN
 * and its timer belong together: regeneratePIN() resets them all, while the timer's drawPIN()
 * replaces just the PIN and its expiry.
 */
#include "localserver/DevicePairingManager.h"

#include "core/AppSupportDirectory.h"
#include "core/Crypto.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/UuidText.h"

#include <QFile>
#include <QJsonArray>

#include <openssl/rand.h>

#include <algorithm>

QJsonObject PairedDevice::toJson() const
{
    // The clear token is left out and the times lose their fraction of a second, so a record read
    // back can differ from the one in memory.
    return QJsonObject{
        {QStringLiteral("id"), uuidText(id)},
        {QStringLiteral("name"), name},
        {QStringLiteral("pairingToken"), QString()},
        {QStringLiteral("tokenHash"), tokenHash},
        {QStringLiteral("pairedAt"), isoDateStringWholeSeconds(pairedAt)},
        {QStringLiteral("lastSeen"), isoDateStringWholeSeconds(lastSeen)},
    };
}

PairedDevice PairedDevice::fromJson(const QJsonValue& json)
{
    if (!json.isObject())
        throw JsonDecodeError(JsonDecodeError::Code::typeMismatch, {}, QStringLiteral("expected an object"));
    const QJsonObject object = json.toObject();
    auto text = [&](const char* key) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isString())
            throw JsonDecodeError(JsonDecodeError::Code::keyNotFound, QLatin1String(key), QStringLiteral("expected a string"));
        return value.toString();
    };
    auto date = [&](const char* key) {
        const std::optional<QDateTime> parsed = parseIsoDate(text(key));
        if (!parsed)
            throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QLatin1String(key), QStringLiteral("not an ISO 8601 date"));
        return *parsed;
    };
    PairedDevice device;
    const std::optional<QUuid> id = parseUuid(text("id"));
    if (!id)
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QStringLiteral("id"), QStringLiteral("not a UUID"));
    device.id = *id;
    device.name = text("name");
    device.pairedAt = date("pairedAt");
    device.lastSeen = date("lastSeen");
    const QString hash = object.value(QStringLiteral("tokenHash")).toString();
    const QString clear = object.value(QStringLiteral("pairingToken")).toString();
    // A stored hash wins. A record with just a clear token is hashed here, and the save() at the
    // end of load() writes it back without the clear text. With neither, the hash stays empty and
    // matches no token, as hashToken() gives 64 characters.
    device.tokenHash = !hash.isEmpty() ? hash : clear.isEmpty() ? QString() : DevicePairingManager::hashToken(clear);
    return device;
}

DevicePairingManager::DevicePairingManager(QString path, QObject* parent)
    : QObject(parent),
      m_storagePath(path.isEmpty() ? appSupportDirectory(QStringLiteral("v2")) + QStringLiteral("/paired_devices.json")
                                   : std::move(path))
{
    m_pinTimer.setSingleShot(true);
    // An expired PIN gives way to a new one, but its wrong guesses stay
    // counted: only the person's own new PIN clears them.
    connect(&m_pinTimer, &QTimer::timeout, this, &DevicePairingManager::drawPIN);
    load();
    regeneratePIN();
}

void DevicePairingManager::load()
{
    const JsonReadResult read = readJsonFile(m_storagePath);
    if (read.status == JsonReadResult::Status::missing)
        return;
    auto keepCopy = [this](const QString& why) {
        const QString copy = undecodableCopyPath(m_storagePath);
        QFile::copy(m_storagePath, copy);
        qCWarning(lcAssistant).noquote() << "DevicePairingManager:" << why << "- kept a copy at" << copy;
    };
    if (!read.ok() || !read.value.isArray()) {
        keepCopy(read.ok() ? QStringLiteral("the devices file is not a list") : read.error);
        return;
    }
    int skipped = 0;
    for (const QJsonValue& record : read.value.toArray()) {
        try {
            m_pairedDevices.append(PairedDevice::fromJson(record));
        } catch (const JsonDecodeError& error) {
            ++skipped;
            qCWarning(lcAssistant).noquote() << "DevicePairingManager: skipped a device:" << error.message();
        }
    }
    if (skipped > 0)
        keepCopy(QStringLiteral("%1 device record(s) did not read").arg(skipped));
    // Rewrites the file at once so that clear tokens leave it. Skipped records leave it too, which
    // is why the copy is made before this.
    save();
}

bool DevicePairingManager::acceptsPIN(const QString& pin) const
{
    // While pairing is paused the PIN is empty, and without the first test an empty guess could
    // match it. The clock is read as well, so a PIN is refused from its expiry on even if the
    // timer has not fired yet.
    return !m_currentPIN.isEmpty() && pin == m_currentPIN && QDateTime::currentDateTimeUtc() < m_pinExpiresAt;
}

bool DevicePairingManager::tryPIN(const QString& pin)
{
    if (m_paused)
        return false;
    if (acceptsPIN(pin))
        return true;
    // Guesses one to four leave the PIN in place; the fifth retires it, and from then on even the
    // right digits get false. The right digits given too late count as a wrong guess.
    if (++m_wrongGuesses >= kWrongGuessesPerPIN) {
        m_paused = true;
        m_currentPIN.clear();
        // A timer left running would call drawPIN() and put up a new PIN during the pause.
        m_pinTimer.stop();
        qCWarning(lcAssistant).noquote() << "DevicePairingManager: the PIN was retired after" << m_wrongGuesses
                                         << "wrong guesses; pairing waits for a new PIN";
        emit currentPINChanged();
    }
    return false;
}

PairedDevice DevicePairingManager::pair(const QString& deviceName)
{
    PairedDevice device;
    device.id = QUuid::createUuid();
    device.name = deviceName;
    device.pairingToken = makeToken();
    device.tokenHash = hashToken(device.pairingToken);
    device.pairedAt = QDateTime::currentDateTimeUtc();
    device.lastSeen = device.pairedAt;
    m_pairedDevices.append(device);
    save();
    emit pairedDevicesChanged();
    regeneratePIN();
    return device;
}

bool DevicePairingManager::validate(const QString& token)
{
    if (token.isEmpty())
        return false;
    const QString hash = hashToken(token);
    for (PairedDevice& device : m_pairedDevices) {
        if (device.tokenHash == hash) {
            // Changes the time in memory only; it reaches the file with the next save().
            device.lastSeen = QDateTime::currentDateTimeUtc();
            emit pairedDevicesChanged();
            return true;
        }
    }
    return false;
}

bool DevicePairingManager::isPaired(const QString& token) const
{
    if (token.isEmpty())
        return false;
    const QString hash = hashToken(token);
    return std::any_of(m_pairedDevices.cbegin(), m_pairedDevices.cend(),
                       [&](const PairedDevice& device) { return device.tokenHash == hash; });
}

void DevicePairingManager::unpair(const QUuid& id)
{
    const qsizetype removed =
        m_pairedDevices.removeIf([&](const PairedDevice& device) { return device.id == id; });
    save();
    if (removed > 0)
        emit pairedDevicesChanged();
}

void DevicePairingManager::save()
{
    QJsonArray list;
    for (const PairedDevice& device : m_pairedDevices)
        list.append(device.toJson());
    QString error;
    if (!writeJsonFile(m_storagePath, list, &error))
        qCWarning(lcAssistant).noquote() << "DevicePairingManager: could not save the devices:" << error;
}

void DevicePairingManager::regeneratePIN()
{
    // Cleared before drawPIN() emits currentPINChanged, so a listener that asks isPairingPaused()
    // gets false.
    m_wrongGuesses = 0;
    m_paused = false;
    drawPIN();
}

void DevicePairingManager::drawPIN()
{
    // Rejection sampling over 20 bits keeps the draw free of modulo bias.
    quint32 number = 0;
    do {
        unsigned char bytes[4];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            continue;
        // Three bytes cut to 20 bits give 0 to 1048575. The value 1048575 is drawn again; 42 is
        // kept and becomes "000042" below, padded because acceptsPIN() compares text.
        number = ((quint32(bytes[0]) << 16) | (quint32(bytes[1]) << 8) | bytes[2]) & 0xfffff;
    } while (number >= 1000000);
    m_currentPIN = QStringLiteral("%1").arg(number, 6, 10, QLatin1Char('0'));
    m_pinExpiresAt = QDateTime::currentDateTimeUtc().addSecs(m_pinLifetimeSeconds);
    // Restarts a running timer, so the old PIN's deadline cannot cut the new one short.
    m_pinTimer.start(m_pinLifetimeSeconds * 1000);
    emit currentPINChanged();
}

void DevicePairingManager::setPinLifetimeSeconds(int seconds)
{
    m_pinLifetimeSeconds = seconds;
    // The current PIN was timed with the old lifetime, so a new one is drawn; this clears the
    // wrong guesses as well.
    regeneratePIN();
}

QString DevicePairingManager::makeToken()
{
    std::optional<QByteArray> bytes;
    while (!(bytes = secureRandomBytes(32))) {
    }
    return QString::fromLatin1(bytes->toHex());
}

QString DevicePairingManager::hashToken(const QString& token)
{
    // The same token gives the same text each time, so a plain comparison finds its device. The
    // hex is lower case, and hashes read from the file must be too.
    return QString::fromLatin1(sha256(token.toUtf8()).toHex());
}
