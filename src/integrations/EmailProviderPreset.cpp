/*
 * Holds what is known about each mail provider and turns a chosen preset, an address and optional
 * server details into an account record. The lookup by preset serves both the app-password check
 * and the record builder, so hosts, ports and links come from one table. Raw names stand in a
 * second table for text conversion, so a new preset needs a row in both, with the same raw name,
 * and larger array sizes here and in the header.
 */
#include "integrations/EmailProviderPreset.h"

#include "core/EnumNames.h"

namespace {

constexpr std::array<EnumName<EmailProviderPreset>, 5> kEmailPresetNames{{
    {EmailProviderPreset::gmail, "gmail"},
    {EmailProviderPreset::outlook, "outlook"},
    {EmailProviderPreset::yahoo, "yahoo"},
    {EmailProviderPreset::icloud, "icloud"},
    {EmailProviderPreset::custom, "custom"},
}};

const QString kPasteIntoField = QStringLiteral("4. Paste it into the Password field above");

// Built on the first call and kept until the program ends, so references to its rows stay valid.
// The rows copy kPasteIntoField, so the first call must not come from another file's static
// initialiser. The custom row has to stay last, because the lookup falls back to it.
const std::array<EmailProviderPresetInfo, 5>& presetTable()
{
    static const std::array<EmailProviderPresetInfo, 5> table{{
        {EmailProviderPreset::gmail, QStringLiteral("gmail"), QStringLiteral("Gmail"),
         QStringLiteral("imap.gmail.com"), 993, QStringLiteral("smtp.gmail.com"), 465,
         QUrl(QStringLiteral("https://myaccount.google.com/apppasswords")),
         QStringLiteral("Open Google App Passwords"),
         QStringLiteral("Gmail requires an App Password (your regular password won't work). Click the button below "
                        "to generate one \u2014 it only takes 30 seconds."),
         {QStringLiteral("1. Click \"Open App Passwords\" below (signs you in to Google)"),
          QStringLiteral("2. Name it \"Tovimble\" and click \"Create\""),
          QStringLiteral("3. Copy the 16-character password Google shows you"), kPasteIntoField}},
        // Sent over the submission port with STARTTLS, which the SMTP
        // client speaks.
        {EmailProviderPreset::outlook, QStringLiteral("outlook"), QStringLiteral("Outlook / Hotmail"),
         QStringLiteral("outlook.office365.com"), 993, QStringLiteral("smtp.office365.com"), 587, QUrl(),
         QStringLiteral("Open App Passwords"),
         QStringLiteral("Outlook and Hotmail use your account password (or an app password when two-step "
                        "verification is on). Mail is sent on port 587 with STARTTLS."),
         {}},
        {EmailProviderPreset::yahoo, QStringLiteral("yahoo"), QStringLiteral("Yahoo Mail"),
         QStringLiteral("imap.mail.yahoo.com"), 993, QStringLiteral("smtp.mail.yahoo.com"), 465,
         QUrl(QStringLiteral("https://login.yahoo.com/account/security")), QStringLiteral("Open Yahoo Security"),
         QStringLiteral("Yahoo requires an App Password (your regular password won't work). Click the button below "
                        "to generate one."),
         {QStringLiteral("1. Click \"Open Yahoo Security\" below"),
          QStringLiteral("2. Go to \"Generate app password\" \u2192 Name it \"Tovimble\""),
          QStringLiteral("3. Copy the password Yahoo shows you"), kPasteIntoField}},
        {EmailProviderPreset::icloud, QStringLiteral("icloud"), QStringLiteral("iCloud Mail"),
         QStringLiteral("imap.mail.me.com"), 993, QStringLiteral("smtp.mail.me.com"), 465,
         QUrl(QStringLiteral("https://appleid.apple.com/account/manage")), QStringLiteral("Open Apple ID"),
         QStringLiteral("iCloud requires an App-Specific Password (your regular Apple ID password won't work). "
                        "Click the button below to generate one."),
         {QStringLiteral("1. Click \"Open Apple ID\" below and sign in"),
          QStringLiteral("2. Go to \"Sign-In and Security\" \u2192 \"App-Specific Passwords\""),
          QStringLiteral("3. Generate one named \"Tovimble\" and copy it"), kPasteIntoField}},
        {EmailProviderPreset::custom, QStringLiteral("custom"), QStringLiteral("Custom (IMAP/SMTP)"), QString(), 993,
         QString(), 465, QUrl(), QStringLiteral("Open App Passwords"),
         QStringLiteral("Enter your IMAP and SMTP server details. Ports 993 and 465 speak TLS from the start; "
                        "ports 143, 587 and 25 switch to TLS with STARTTLS."),
         {}},
    }};
    return table;
}

}  // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(EmailProviderPreset, kEmailPresetNames, emailProviderPresetFromString,
                             allEmailProviderPresets)

const EmailProviderPresetInfo& emailProviderPresetInfo(EmailProviderPreset preset)
{
    // Matches on the preset field rather than using the enum value as an index, so the other rows
    // may be reordered freely.
    for (const EmailProviderPresetInfo& info : presetTable()) {
        if (info.preset == preset)
            return info;
    }
    // Reached only for a value without a row, such as a number cast to the enum. It then gets the
    // custom row, whose hosts are empty.
    return presetTable().back();
}

bool hasAppPasswordPage(EmailProviderPreset preset)
{
    // Derived from the link itself, so adding or removing a URL in the table changes the answer
    // without a separate flag. Outlook and custom hold an empty QUrl and give false.
    return !emailProviderPresetInfo(preset).appPasswordURL.isEmpty();
}

EmailAccountConfig emailAccountConfig(EmailProviderPreset preset, const QString& address,
                                      const EmailCustomServer& custom)
{
    // Needed for the custom preset too, whose row supplies the default ports.
    const EmailProviderPresetInfo& info = emailProviderPresetInfo(preset);
    EmailAccountConfig config;
    // The address becomes the login name without any check of its form. A blank one gives an empty
    // username, and isConfigured() is then false.
    config.username = address.trimmed();
    if (preset == EmailProviderPreset::custom) {
        config.imapHost = custom.imapHost.trimmed();
        // Replaces only an unset port: nothing gives 993, 1143 stays 1143, and an explicit 0 is
        // kept as 0. The range is not checked here; isUsableMailPort tests that.
        config.imapPort = custom.imapPort.value_or(info.imapPort);
        config.smtpHost = custom.smtpHost.trimmed();
        // An unset port becomes 465 from the custom row, not the 587 that a fresh
        // EmailAccountConfig starts with. With TLS on, smtpSecurity() therefore yields
        // implicitTLS.
        config.smtpPort = custom.smtpPort.value_or(info.smtpPort);
        config.useTLS = custom.useTLS;
    } else {
        config.imapHost = info.imapHost;
        config.imapPort = info.imapPort;
        config.smtpHost = info.smtpHost;
        // The port also settles the kind of TLS: Outlook's 587 makes smtpSecurity() return
        // startTLS, Gmail's 465 implicitTLS.
        config.smtpPort = info.smtpPort;
        // A false useTLS in `custom` is ignored for a named provider, so a flag left over from the
        // custom form cannot turn TLS off.
        config.useTLS = true;
    }
    return config;
}
