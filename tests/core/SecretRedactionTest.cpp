// The shared rules against tokens of the formats services document, made
// at random as the services make them: every one must go, whatever letters
// it happens to hold, and the text around it must stay.
#include "core/HttpRequest.h"
#include "core/SecretRedaction.h"
#include "core/SecretValues.h"

#include "AwaitTask.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QNetworkAccessManager>
#include <QTest>

#include <functional>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

const QString kAlphanumeric = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"_s;
const QString kLetters = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"_s;
const QString kUrlSafe = kAlphanumeric + u"_-"_s;
const QString kBase64 = kAlphanumeric + u"+/"_s;
const QString kLowerHex = u"0123456789abcdef"_s;
const QString kBech32 = u"QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L"_s;

QString randomRun(QRandomGenerator& random, const QString& alphabet, int length)
{
    QString run;
    for (int i = 0; i < length; ++i)
        run += alphabet.at(random.bounded(int(alphabet.size())));
    return run;
}

// One format: the text around a token and how to make the token's parts.
// `%1` in the template stands for the secret part, made from its pieces.
struct TokenFormat {
    const char* name;
    QString before;  // the fixed text in front of the secret part
    QList<std::pair<QString, int>> pieces;  // alphabet and length of each part, joined by `joiner`
    QString joiner;
    QString after;   // fixed text after it (a base64 pad)
};

QList<TokenFormat> tokenFormats()
{
    return {
        {"Hugging Face", u"hf_"_s, {{kLetters, 34}}, {}, {}},
        {"Hugging Face organisation", u"api_org_"_s, {{kLetters, 34}}, {}, {}},
        {"GitLab personal token", u"glpat-"_s, {{kUrlSafe, 20}}, {}, {}},
        {"GitLab deploy token", u"gldt-"_s, {{kUrlSafe, 20}}, {}, {}},
        {"Stripe live secret", u"sk_live_"_s, {{kAlphanumeric, 24}}, {}, {}},
        {"Stripe long live secret", u"sk_live_"_s, {{kAlphanumeric, 99}}, {}, {}},
        {"Stripe restricted", u"rk_live_"_s, {{kAlphanumeric, 24}}, {}, {}},
        {"Stripe test secret", u"sk_test_"_s, {{kAlphanumeric, 24}}, {}, {}},
        {"Stripe webhook secret", u"whsec_"_s, {{kAlphanumeric, 32}}, {}, {}},
        {"npm", u"npm_"_s, {{kAlphanumeric, 36}}, {}, {}},
        {"PyPI", u"pypi-AgEIcHlwaS5vcmc"_s, {{kUrlSafe, 70}}, {}, {}},
        {"Docker Hub", u"dckr_pat_"_s, {{kUrlSafe, 27}}, {}, {}},
        {"GitHub", u"ghp_"_s, {{kAlphanumeric, 36}}, {}, {}},
        {"Groq", u"gsk_"_s, {{kAlphanumeric, 52}}, {}, {}},
        {"Google client secret", u"GOCSPX-"_s, {{kUrlSafe, 28}}, {}, {}},
        {"Google OAuth access token", u"ya29."_s, {{kUrlSafe, 120}}, {}, {}},
        {"Telegram bot", u"7123456789:AA"_s, {{kUrlSafe, 33}}, {}, {}},
        {"SendGrid", u"SG."_s, {{kUrlSafe, 22}, {kUrlSafe, 43}}, u"."_s, {}},
        {"Discord bot", u"M"_s, {{kUrlSafe, 25}, {kUrlSafe, 6}, {kUrlSafe, 38}}, u"."_s, {}},
        {"Slack webhook", u"https://hooks.slack.com/services/T"_s,
         {{kAlphanumeric.left(36), 10}, {kAlphanumeric.left(36), 10}, {kAlphanumeric, 24}}, u"/"_s, {}},
        {"Azure storage account key", u"DefaultEndpointsProtocol=https;AccountName=shop;AccountKey="_s,
         {{kBase64, 86}}, {}, u"=="_s},
        {"Azure client secret", u"8Xk"_s, {{u"0123456789"_s, 1}, {kUrlSafe, 34}}, u"Q~"_s, {}},
        {"age secret key", u"AGE-SECRET-KEY-1"_s, {{kBech32, 58}}, {}, {}},
        {"DigitalOcean", u"dop_v1_"_s, {{kLowerHex, 64}}, {}, {}},
        {"Vault", u"hvs."_s, {{kUrlSafe, 90}}, {}, {}},
        {"Shopify", u"shpat_"_s, {{kLowerHex, 32}}, {}, {}},
        {"Replicate", u"r8_"_s, {{kAlphanumeric, 37}}, {}, {}},
        {"Linear", u"lin_api_"_s, {{kAlphanumeric, 40}}, {}, {}},
        {"PlanetScale service token", u"pscale_tkn_"_s, {{kUrlSafe, 43}}, {}, {}},
        {"PlanetScale password", u"pscale_pw_"_s, {{kUrlSafe, 43}}, {}, {}},
        {"PlanetScale OAuth token", u"pscale_oauth_"_s, {{kLetters, 43}}, {}, {}},
        {"Tailscale auth key", u"tskey-auth-k"_s, {{kAlphanumeric, 11}, {kAlphanumeric, 33}}, u"CNTRL-"_s, {}},
        {"Tailscale API key", u"tskey-api-k"_s, {{kLetters, 11}, {kLetters, 33}}, u"CNTRL-"_s, {}},
        {"Square access token", u"EAAA"_s, {{kUrlSafe, 60}}, {}, {}},
        {"Square access token of letters", u"EAAA"_s, {{kLetters, 60}}, {}, {}},
        {"Slack client token", u"xoxc-"_s, {{kLetters, 40}}, {}, {}},
        {"Heroku API key", u"HRKU-AA"_s, {{kUrlSafe, 58}}, {}, {}},
        {"Fly.io token", u"FlyV1 fm2_"_s, {{kBase64, 60}, {kBase64, 80}}, u",fm2_"_s, {}},
        {"OpenAI session key", u"sess-"_s, {{kAlphanumeric, 40}}, {}, {}},
    };
}

const QString kBase64Alphabet = kAlphanumeric + u"+/"_s;

// Base64 of `bytes` random bytes, padded as encoders write it.
QString randomBase64(QRandomGenerator& random, int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char& byte : raw)
        byte = char(random.bounded(256));
    return QString::fromLatin1(raw.toBase64());
}

// A password as people and generators make them: letters and digits, and
// the signs an address or a file takes without quoting.
QString randomPassword(QRandomGenerator& random, const QString& signs = u"-._~!$*+,;="_s)
{
    const QString alphabet = kAlphanumeric + signs;
    return randomRun(random, alphabet, 8 + random.bounded(25));
}

QString randomLetters(QRandomGenerator& random)
{
    return randomRun(random, kLetters, 6 + random.bounded(20));
}

// One text with its secrets and the words that must stay.
struct SecretDraw {
    QString text;
    QStringList secrets;
    QStringList kept;
};

struct PlacedShape {
    const char* name;
    std::function<SecretDraw(QRandomGenerator&)> draw;
};

// Credentials that a file's or an address's structure places, not their
// look: each drawn at random, in a sentence or alone as in its file.
QList<PlacedShape> placedShapes()
{
    return {
        {"redis address without a user",
         [](QRandomGenerator& r) {
             const QString pw = randomPassword(r);
             return SecretDraw{u"ran with redis://:"_s + pw + u"@cache:6379/0 then stopped"_s, {pw},
                               {u"ran with redis://:"_s, u"@cache:6379/0 then stopped"_s}};
         }},
        {"postgresql address without a user",
         [](QRandomGenerator& r) {
             const QString pw = randomPassword(r);
             return SecretDraw{u"DATABASE_URL=postgresql://:"_s + pw + u"@db/app"_s, {pw}, {u"@db/app"_s}};
         }},
        {"address with a user",
         [](QRandomGenerator& r) {
             const QString pw = randomPassword(r);
             return SecretDraw{u"amqps://guest:"_s + pw + u"@mq.example.com:5671/jobs"_s, {pw},
                               {u"amqps://guest:"_s, u"@mq.example.com:5671/jobs"_s}};
         }},
        {"address of letters only",
         [](QRandomGenerator& r) {
             const QString pw = randomLetters(r);
             return SecretDraw{u"mongodb+srv://admin:"_s + pw + u"@cluster0.example.net/shop?retryWrites=true"_s, {pw},
                               {u"@cluster0.example.net/shop?retryWrites=true"_s}};
         }},
        {".pgpass line",
         [](QRandomGenerator& r) {
             const QString pw = randomPassword(r, u"-._~!$*+,;=@#%^&()"_s);
             return SecretDraw{u"db.example.com:5432:app:deploy:"_s + pw + u"\nnext line"_s, {pw},
                               {u"db.example.com:5432:app:deploy:"_s, u"next line"_s}};
         }},
        {".pgpass line in a command",
         [](QRandomGenerator& r) {
             const QString pw = randomLetters(r);
             return SecretDraw{u"echo '*:*:*:postgres:"_s + pw + u"' >> ~/.pgpass"_s, {pw},
                               {u"echo '*:*:*:postgres:"_s, u"' >> ~/.pgpass"_s}};
         }},
        {".pgpass line with an escaped colon",
         [](QRandomGenerator& r) {
             const QString left = randomLetters(r);
             const QString right = randomPassword(r, u"-._"_s);
             return SecretDraw{u"localhost:*:shop:me:"_s + left + u"\\:"_s + right + u" is the entry"_s, {left, right},
                               {u"localhost:*:shop:me:"_s, u" is the entry"_s}};
         }},
        {"Docker config auth",
         [](QRandomGenerator& r) {
             const QString auth = randomBase64(r, 9 + r.bounded(40));
             return SecretDraw{u"{\"auths\": {\"registry.example.com\": {\"auth\": \""_s + auth + u"\"}}}"_s,
                               {auth.left(auth.indexOf(u'=') < 0 ? auth.size() : auth.indexOf(u'='))},
                               {u"registry.example.com"_s}};
         }},
        {"Docker config auth in escaped JSON",
         [](QRandomGenerator& r) {
             const QString auth = randomBase64(r, 12 + r.bounded(40)).remove(u'=');
             return SecretDraw{u"{\\\"auth\\\": \\\""_s + auth + u"\\\"}"_s, {auth}, {u"auth"_s}};
         }},
        {".npmrc _auth",
         [](QRandomGenerator& r) {
             const QString auth = randomBase64(r, 9 + r.bounded(40)).remove(u'=');
             return SecretDraw{u"//registry.npmjs.org/:_auth="_s + auth + u"\nalways-auth=true"_s, {auth},
                               {u"//registry.npmjs.org/:_auth="_s, u"always-auth=true"_s}};
         }},
        {"PuTTY private key",
         [](QRandomGenerator& r) {
             QStringList privateLines;
             const int count = 1 + r.bounded(14);
             for (int i = 0; i < count; ++i)
                 privateLines.append(randomRun(r, kBase64Alphabet, i + 1 < count ? 64 : 8 + r.bounded(56)));
             const QString mac = randomRun(r, kLowerHex, 64);
             const QString text = u"PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\nComment: rsa-key-20240101\n"
                                  u"Public-Lines: 2\nAAAAB3NzaC1yc2EAAAADAQABAAABAQ\nCpublicpart\nPrivate-Lines: "_s
                                  + QString::number(count) + u"\n"_s + privateLines.join(u'\n') + u"\nPrivate-MAC: "_s + mac
                                  + u"\n"_s;
             return SecretDraw{text, privateLines + QStringList{mac},
                               {u"Comment: rsa-key-20240101\nPublic-Lines: 2\n"_s, u"\nCpublicpart\nPrivate-Lines: "_s,
                                u"\nPrivate-MAC: "_s}};
         }},
        {"AWS session token",
         [](QRandomGenerator& r) {
             const QString token = u"IQoJb3JpZ2luX2Vj"_s + randomRun(r, kBase64Alphabet, 300 + r.bounded(400));
             return SecretDraw{u"[default]\naws_access_key_id = ASIAEXAMPLE\naws_session_token="_s + token + u"\nregion = eu-west-1"_s,
                               {token.mid(16, 60), token.right(40)}, {u"aws_session_token="_s, u"region = eu-west-1"_s}};
         }},
        {"WireGuard private key",
         [](QRandomGenerator& r) {
             const QString key = randomBase64(r, 32);
             return SecretDraw{u"[Interface]\nPrivateKey = "_s + key + u"\nAddress = 10.8.0.2/32"_s, {key.left(43)},
                               {u"PrivateKey = "_s, u"Address = 10.8.0.2/32"_s}};
         }},
        {"WireGuard preshared key",
         [](QRandomGenerator& r) {
             const QString key = randomBase64(r, 32);
             return SecretDraw{u"[Peer]\nPresharedKey = "_s + key + u"\nEndpoint = vpn.example.com:51820"_s,
                               {key.left(43)}, {u"Endpoint = vpn.example.com:51820"_s}};
         }},
        {"client secret of base64",
         [](QRandomGenerator& r) {
             const QString secret = randomBase64(r, 24 + r.bounded(24));
             return SecretDraw{u"client_secret: "_s + secret + u" (rotated)"_s, {secret.left(secret.indexOf(u'=') < 0 ? secret.size() : secret.indexOf(u'='))},
                               {u"client_secret: "_s, u" (rotated)"_s}};
         }},
        {".netrc entry of letters",
         [](QRandomGenerator& r) {
             const QString pw = randomLetters(r);
             return SecretDraw{u"machine api.example.com\n  login deploy\n  password "_s + pw + u"\n"_s, {pw},
                               {u"machine api.example.com\n  login deploy\n  password "_s}};
         }},
        {".netrc on one line",
         [](QRandomGenerator& r) {
             const QString pw = randomLetters(r);
             return SecretDraw{u"machine ftp.example.org login anna password "_s + pw + u" account ops"_s, {pw},
                               {u"machine ftp.example.org login anna password "_s}};
         }},
        {"quoted value of words",
         [](QRandomGenerator& r) {
             // A passphrase of words in quotes goes whole, up to its own
             // quote, whatever the other quote or an escaped one inside.
             QStringList words;
             for (int w = 0; w < 2 + r.bounded(4); ++w)
                 words.append(randomLetters(r));
             const QString value = words.join(QStringList{u" "_s, u" "_s, u"'"_s, u"\\\""_s}.at(r.bounded(4)));
             const QStringList spellings{u"password: \"%1\"\nnext"_s,         u"export DB_PASSWORD=\"%1\"\nnext"_s,
                                         u"{\"passphrase\": \"%1\", \"next\": 1}"_s, u"restic --password \"%1\" next"_s,
                                         u"token = \"%1\" # next"_s};
             const QString spelling = spellings.at(r.bounded(int(spellings.size())));
             return SecretDraw{spelling.arg(value), words, {spelling.section(u"%1"_s, 0, 0), u"next"_s}};
         }},
        {"value set apart from its name",
         [](QRandomGenerator& r) {
             const QString pw = randomPassword(r, u"-._~!$*+,;=@#%^&()"_s).remove(u';').remove(u'&');
             const QStringList spellings{
                 u"'password' => '%1',"_s,
                 u":password => \"%1\","_s,
                 u"password := \"%1\""_s,
                 u"define( 'DB_PASSWORD', '%1' );"_s,
                 u"define('AUTH_KEY', '%1');"_s,
                 u"os.Setenv(\"API_TOKEN\", \"%1\")"_s,
                 u"props.setProperty(\"db.password\", \"%1\");"_s,
                 u"<server><username>me</username><password>%1</password></server>"_s,
                 u"<add key=\"ClearTextPassword\" value=\"%1\" />"_s,
                 u"<key>Password</key>\n<string>%1</string>"_s,
                 u"CREATE USER 'app'@'%%' IDENTIFIED BY '%1';"_s,
                 u"Driver={ODBC Driver 18};Server=db;UID=sa;PWD=%1;"_s,
                 u"Server=db;Uid=sa;Pwd={%1 and more};"_s,
                 u"MYSQL_PWD=%1 mysql -u root"_s,
                 u"dbpassword=%1"_s,
                 u"{\"identitytoken\": \"%1\"}"_s,
                 u"MYSQLROOTPASSWORD=%1"_s,
                 u"SECRET_KEY = '%1'"_s,
                 u"app.config['SECRET_KEY'] = \"%1\""_s,
                 u"app.secret_key = b'%1'"_s,
             };
             const QString spelling = spellings.at(r.bounded(int(spellings.size())));
             const QString written = QString(spelling).replace(u"%%"_s, u"%"_s);
             // A value in braces goes with its braces.
             QString before = written.section(u"%1"_s, 0, 0);
             if (before.endsWith(u'{'))
                 before.chop(1);
             return SecretDraw{QString(written).replace(u"%1"_s, pw), {pw}, {before}};
         }},
        {"label set off by markup",
         [](QRandomGenerator& r) {
             // How a reply or a file lays a label out: Markdown's emphasis,
             // code and tables, a tab, a YAML block, a form body's escapes.
             const QString pw = randomLetters(r);
             const QStringList spellings{
                 u"- **Password:** %1\n- **User:** admin"_s,
                 u"**Password**: %1\n"_s,
                 u"__Token__: %1\n"_s,
                 u"| Field | Value |\n|---|---|\n| Password | %1 |\n| Host | db |"_s,
                 u"| Passphrase | %1 tulip anchor |"_s,
                 u"Password: `%1 and more`"_s,
                 u"password\t%1\n"_s,
                 u"the password is: %1"_s,
                 u"db:\n  password: |\n    %1\n  host: x"_s,
                 u"body=user%3Dbob%26password%3D%1%26x%3D1"_s,
             };
             const QString spelling = spellings.at(r.bounded(int(spellings.size())));
             return SecretDraw{QString(spelling).replace(u"%1"_s, pw), {pw}, {spelling.section(u"%1"_s, 0, 0).left(4)}};
         }},
        {"authorization of any scheme",
         [](QRandomGenerator& r) {
             const QString token = randomRun(r, r.bounded(2) ? kLetters : kUrlSafe, 8 + r.bounded(40));
             const QStringList spellings{u"Authorization: Token %1"_s,   u"Authorization: token %1"_s,
                                         u"Authorization: SSWS %1"_s,    u"Authorization: %1"_s,
                                         u"Proxy-Authorization: Bearer %1"_s, u"{\"Authorization\": \"Bot %1\"}"_s,
                                         u"{\\\"Authorization\\\": \\\"Token %1\\\"}"_s, u"-H 'Authorization: Key %1:%1'"_s};
             const QString spelling = spellings.at(r.bounded(int(spellings.size())));
             return SecretDraw{spelling.arg(token), {token}, {u"Authorization"_s}};
         }},
        {"cookie",
         [](QRandomGenerator& r) {
             const QString session = randomRun(r, r.bounded(2) ? kLetters : kUrlSafe, 16 + r.bounded(40));
             const QString other = randomLetters(r);
             switch (r.bounded(3)) {
             case 0:
                 return SecretDraw{u"Cookie: sessionid="_s + session + u"; csrftoken="_s + other, {session, other},
                                   {u"Cookie: sessionid="_s, u"; csrftoken="_s}};
             case 1:
                 return SecretDraw{u"Set-Cookie: session="_s + session + u"; Path=/; HttpOnly"_s, {session},
                                   {u"Set-Cookie: session="_s, u"; Path=/; HttpOnly"_s}};
             default:
                 return SecretDraw{u"curl -b 'sid="_s + session + u"' https://shop.example.com/cart"_s, {session},
                                   {u"curl -b 'sid="_s, u"' https://shop.example.com/cart"_s}};
             }
         }},
        {"password option of a command",
         [](QRandomGenerator& r) {
             const QString pw = randomLetters(r);
             const QStringList spellings{
                 u"mysql -u root -p'%1' shop"_s,
                 u"mysqladmin -uroot -p\"%1\" status"_s,
                 u"redis-cli -h cache -a %1 ping"_s,
                 u"redis-cli --pass %1 ping"_s,
                 u"keytool -importcert -keystore k.jks -storepass %1 -noprompt"_s,
                 u"jarsigner -keystore k.jks -srcstorepass %1 app.jar"_s,
                 u"sqlcmd -S db -U sa -P %1 -Q \"select 1\""_s,
                 u"ldapsearch -x -D cn=admin,dc=x -w %1 -b dc=x"_s,
                 u"zip -P %1 out.zip f.txt"_s,
                 u"7z a -p%1 out.7z dir"_s,
                 u"mongosh -u admin -p %1 --authenticationDatabase admin"_s,
                 u"podman login -u bob -p %1 quay.io"_s,
                 u"twine upload -u bob -p %1 dist/*"_s,
                 u"curl --proxy-user bob:%1 http://x"_s,
                 u"curl -U bob:%1 http://x"_s,
                 u"smbclient //fs/share -U 'CORP\\bob%%%1'"_s,
                 u"lftp -u bob,%1 ftp.example.com"_s,
                 u"htpasswd -b -c .htpasswd admin %1"_s,
                 u"htpasswd -nbB -C 10 admin \"%1\" > .htpasswd"_s,
                 u"influx -username admin -password %1 -execute 'show databases'"_s,
                 u"$pw = ConvertTo-SecureString \"%1\" -AsPlainText -Force"_s,
                 u"ConvertTo-SecureString -String '%1' -AsPlainText -Force"_s,
             };
             const QString spelling = spellings.at(r.bounded(int(spellings.size())));
             const QString written = QString(spelling).replace(u"%%"_s, u"%"_s);
             return SecretDraw{QString(written).replace(u"%1"_s, pw), {pw}, {written.section(u"%1"_s, 0, 0)}};
         }},
        {"address password holding an @",
         [](QRandomGenerator& r) {
             const QString left = randomLetters(r);
             const QString right = randomPassword(r, u"-._~!$*+,;=@"_s);
             return SecretDraw{u"git clone https://deploy:"_s + left + u"@"_s + right + u"@git.example.com/shop.git"_s,
                               {left, right}, {u"https://deploy:"_s, u"@git.example.com/shop.git"_s}};
         }},
        {"signature of a signed address",
         [](QRandomGenerator& r) {
             const QString hex = randomRun(r, kLowerHex, 64);
             const QString url = randomRun(r, kUrlSafe, 40 + r.bounded(40));
             switch (r.bounded(3)) {
             case 0:
                 return SecretDraw{u"https://b.s3.amazonaws.com/k?X-Amz-Expires=3600&X-Amz-Signature="_s + hex, {hex},
                                   {u"X-Amz-Expires=3600"_s}};
             case 1:
                 return SecretDraw{u"https://storage.googleapis.com/b/o?X-Goog-Expires=60&X-Goog-Signature="_s + hex + hex,
                                   {hex}, {u"X-Goog-Expires=60"_s}};
             default:
                 return SecretDraw{u"https://d.cloudfront.net/x?Expires=1700000000&Signature="_s + url + u"&Key-Pair-Id=K2JCJMDEHXQW5F"_s,
                                   {url}, {u"Expires=1700000000"_s, u"&Key-Pair-Id=K2JCJMDEHXQW5F"_s}};
             }
         }},
        {"private key in another armour",
         [](QRandomGenerator& r) {
             QStringList lines;
             for (int i = 0; i < 1 + r.bounded(6); ++i)
                 lines.append(randomRun(r, kBase64Alphabet, 64));
             if (r.bounded(2))
                 return SecretDraw{u"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"rsa-key\"\n"_s + lines.join(u'\n')
                                       + u"\n---- END SSH2 ENCRYPTED PRIVATE KEY ----\nafter"_s,
                                   lines, {u"after"_s}};
             // Kubernetes keeps the PEM text in base64.
             const QString kind = QStringList{u""_s, u"RSA "_s, u"EC "_s, u"OPENSSH "_s, u"ENCRYPTED "_s}.at(r.bounded(5));
             const QString pem = u"-----BEGIN "_s + kind + u"PRIVATE KEY-----\n"_s + lines.join(u'\n') + u"\n-----END "_s
                                 + kind + u"PRIVATE KEY-----\n"_s;
             const QString encoded = QString::fromLatin1(pem.toLatin1().toBase64());
             return SecretDraw{u"users:\n- user:\n    client-key-data: "_s + encoded + u"\n    token: none"_s,
                               {encoded.mid(20, 40), encoded.right(24)}, {u"client-key-data: "_s}};
         }},
        {"Laravel application key",
         [](QRandomGenerator& r) {
             const QString key = randomBase64(r, 32);
             return SecretDraw{u"APP_ENV=production\nAPP_KEY=base64:"_s + key + u"\nAPP_DEBUG=false"_s, {key.left(43)},
                               {u"APP_KEY=base64:"_s, u"APP_DEBUG=false"_s}};
         }},
        {".netrc default entry",
         [](QRandomGenerator& r) {
             const QString pw = randomLetters(r);
             return SecretDraw{u"default login anonymous password "_s + pw, {pw}, {u"default login anonymous"_s}};
         }},
        {"msmtp password line",
         [](QRandomGenerator& r) {
             // A password of letters, or a passphrase of words, quoted or
             // not, under its account or alone.
             QStringList words;
             for (int w = 0; w < 1 + r.bounded(4); ++w)
                 words.append(randomLetters(r));
             const QString value = r.bounded(2) ? words.join(u' ') : u'"' + words.join(u' ') + u'"';
             const QString indent = r.bounded(2) ? u"  "_s : QString();
             return SecretDraw{u"defaults\nauth on\ntls on\n\naccount work\n"_s + indent + u"host smtp.example.com\n"_s + indent
                                   + u"from me@example.com\n"_s + indent + u"user me@example.com\n"_s + indent + u"password "_s
                                   + value + u"\n\naccount default : work\n"_s,
                               words, {u"host smtp.example.com\n"_s, u"account default : work\n"_s}};
         }},
        {"rclone passwords",
         [](QRandomGenerator& r) {
             const QString first = randomRun(r, kUrlSafe, 16 + r.bounded(40));
             const QString second = randomRun(r, r.bounded(2) ? kLetters : kUrlSafe, 16 + r.bounded(40));
             return SecretDraw{u"[vault]\ntype = crypt\nremote = b2:bucket/vault\npassword = "_s + first + u"\npassword2 = "_s + second
                                   + u"\n"_s,
                               {first, second}, {u"remote = b2:bucket/vault\npassword = "_s, u"\npassword2 = "_s}};
         }},
        {"password hash of a credential file",
         [](QRandomGenerator& r) {
             // htpasswd, shadow, LDIF, Dovecot and framework hashes: every
             // piece of the salt and the hash goes, between "." and "/" too.
             const QString crypt = u"./"_s + kAlphanumeric;
             QStringList runs;
             const auto run = [&](const QString& alphabet, int length) {
                 runs.append(randomRun(r, alphabet, length));
                 return runs.last();
             };
             const auto base64 = [&](int bytes) {
                 runs.append(randomBase64(r, bytes));
                 return runs.last();
             };
             QString hash;
             switch (r.bounded(12)) {
             case 0: hash = u"$2y$"_s + QString::number(10 + r.bounded(4)) + u'$' + run(crypt, 53); break;
             case 1: hash = u"$2b$05$"_s + run(crypt, 53); break;
             case 2: hash = u"$apr1$"_s + run(crypt, 8) + u'$' + run(crypt, 22); break;
             case 3: hash = u"$1$"_s + run(crypt, 8) + u'$' + run(crypt, 22); break;
             case 4: hash = u"$5$"_s + run(crypt, 16) + u'$' + run(crypt, 43); break;
             case 5: hash = u"$6$rounds=5000$"_s + run(crypt, 16) + u'$' + run(crypt, 86); break;
             case 6: hash = u"$y$j9T$"_s + run(crypt, 22) + u'$' + run(crypt, 43); break;
             case 7: hash = u"{SHA}"_s + base64(20); break;
             case 8: hash = u"{SSHA}"_s + base64(24); break;
             case 9: hash = u"{SHA512-CRYPT}$6$"_s + run(crypt, 16) + u'$' + run(crypt, 86); break;
             case 10: hash = u"$argon2id$v=19$m=65536,t=3,p=4$"_s + run(kBase64, 22) + u'$' + run(kBase64, 43); break;
             default: hash = u"pbkdf2_sha256$600000$"_s + run(kAlphanumeric, 22) + u'$' + base64(32); break;
             }
             QStringList pieces;
             for (const QString& random : runs) {
                 for (const QString& piece : random.split(QRegularExpression(u"[./+=]"_s), Qt::SkipEmptyParts)) {
                     if (piece.size() >= 4)
                         pieces.append(piece);
                 }
             }
             switch (r.bounded(4)) {
             case 0: return SecretDraw{u"admin:"_s + hash + u"\nnext line"_s, pieces, {u"admin:"_s, u"\nnext line"_s}};
             case 1: return SecretDraw{u"root:"_s + hash + u":19700:0:99999:7:::\n"_s, pieces, {u"root:"_s, u":19700:0:99999:7:::"_s}};
             case 2: return SecretDraw{u"dn: uid=ann,ou=people\nuserPassword: "_s + hash + u"\nmail: ann@example.com"_s, pieces,
                                       {u"dn: uid=ann,ou=people"_s, u"mail: ann@example.com"_s}};
             default: return SecretDraw{u"the hash "_s + hash + u" is stored"_s, pieces, {u"the hash "_s, u" is stored"_s}};
             }
         }},
        {"shadow line of the old crypt",
         [](QRandomGenerator& r) {
             const QString hash = randomRun(r, u"./"_s + kAlphanumeric, 13);
             return SecretDraw{u"daemon:*:19700:0:99999:7:::\nbob:"_s + hash + u":19700:0:99999:7:::\n"_s, {hash},
                               {u"daemon:*:19700:0:99999:7:::\nbob:"_s, u":19700:0:99999:7:::"_s}};
         }},
    };
}

// A run of joined words of about 200 KB before a label.
QString longRun(const QString& piece)
{
    QString run;
    run.reserve(200'000 + piece.size());
    while (run.size() < 200'000)
        run += piece;
    return run;
}

// The text with `value` given, given alone, in a JSON value and then
// remembered as a keyring item is.
void compareWithKnownValue(const QString& value, const QString& text, const QString& expected)
{
    QCOMPARE(SecretRedaction::redacted(text, {value}), expected);
    QCOMPARE(SecretRedaction::withoutValues(text, {value}), expected);
    QCOMPARE(SecretRedaction::redactedJson(QJsonArray{text}, {value}).toArray().at(0).toString(), expected);
    SecretRedaction::rememberSecret(value);
    QCOMPARE(SecretRedaction::redacted(text), expected);
}

} // namespace

class SecretRedactionTest : public QObject {
    Q_OBJECT

private slots:
    void documentedTokenFormatsGoWhateverTheyHold_data()
    {
        QTest::addColumn<int>("index");
        const QList<TokenFormat> formats = tokenFormats();
        for (int i = 0; i < formats.size(); ++i)
            QTest::newRow(formats.at(i).name) << i;
    }
    void documentedTokenFormatsGoWhateverTheyHold()
    {
        QFETCH(int, index);
        const TokenFormat format = tokenFormats().at(index);
        QRandomGenerator random(quint32(7919 * (index + 1)));
        QStringList leaks;
        for (int i = 0; i < 500; ++i) {
            QStringList parts;
            for (const auto& [alphabet, length] : format.pieces)
                parts.append(randomRun(random, alphabet, length));
            const QString secret = parts.join(format.joiner);
            const QString text = u"ran with "_s + format.before + secret + format.after + u" then stopped"_s;
            const QString out = SecretRedaction::redacted(text);
            // The longest secret-looking piece must be gone, and the words around it kept.
            QString longest;
            for (const QString& part : parts)
                longest = part.size() > longest.size() ? part : longest;
            if (out.contains(longest) || !out.startsWith(u"ran with "_s) || !out.endsWith(u" then stopped"_s)
                || !SecretRedaction::containsCredential(text))
                leaks.append(out);
        }
        QVERIFY2(leaks.isEmpty(), qPrintable(QString::number(leaks.size()) + u" of 500, e.g. "_s + leaks.value(0)));
    }

    void placedCredentialsGoWhateverTheyHold_data()
    {
        QTest::addColumn<int>("index");
        const QList<PlacedShape> shapes = placedShapes();
        for (int i = 0; i < shapes.size(); ++i)
            QTest::newRow(shapes.at(i).name) << i;
    }
    void placedCredentialsGoWhateverTheyHold()
    {
        QFETCH(int, index);
        const PlacedShape shape = placedShapes().at(index);
        QRandomGenerator random(quint32(104729 * (index + 1)));
        QStringList faults;
        for (int i = 0; i < 300; ++i) {
            const SecretDraw draw = shape.draw(random);
            const QString out = SecretRedaction::redacted(draw.text);
            for (const QString& secret : draw.secrets) {
                if (out.contains(secret))
                    faults.append(u"left "_s + secret + u" in "_s + out);
            }
            for (const QString& piece : draw.kept) {
                if (!out.contains(piece))
                    faults.append(u"lost "_s + piece + u" in "_s + out);
            }
            if (!SecretRedaction::containsCredential(draw.text))
                faults.append(u"not seen in "_s + draw.text);
        }
        QVERIFY2(faults.isEmpty(), qPrintable(QString::number(faults.size()) + u" faults of 300, e.g. "_s + faults.value(0)));
    }

    void labelsAfterLongRunsStillGo_data()
    {
        QTest::addColumn<QString>("run");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("secret");
        const QStringList runs{u"a_"_s,     u"x-"_s,        u"aB"_s,      u"A_"_s,         u"a-b_"_s,
                               u"a."_s,     u"pass_"_s,     u"Token"_s,   u"--a-"_s,       u"eyJ-"_s,
                               u"mysql "_s, u"PASSWORD"_s,  u"a:1:"_s,    u"https://"_s,   u"machine h "_s};
        const QList<std::pair<QString, QString>> labels{{u" password: "_s, u"hunter"_s},
                                                        {u" api_key = '"_s, u"Zk9rQ2xp'"_s},
                                                        {u" token is "_s, u"plainwords"_s},
                                                        {u"_secret="_s, u"Pq7/mN+w=="_s}};
        for (const QString& run : runs) {
            for (const auto& [label, secret] : labels)
                QTest::addRow("%s then%s", qPrintable(run), qPrintable(label)) << run << label << secret;
        }
    }
    void labelsAfterLongRunsStillGo()
    {
        QFETCH(QString, run);
        QFETCH(QString, label);
        QFETCH(QString, secret);
        const QString text = longRun(run) + label + secret + u" and the rest"_s;
        const QString out = SecretRedaction::redacted(text);
        const QString value = QString(secret).remove(u'\'');
        QVERIFY2(!out.contains(value), qPrintable(out.right(80)));
        QVERIFY2(out.endsWith(u" and the rest"_s), qPrintable(out.right(80)));
    }

    void aSearchGivenUpTakesTheRestWithIt()
    {
        // Each rule's searches in turn given up on, one at a time: what that
        // search would have read goes, never a secret.
        const QString text = u"The deploy notes. password: lettersonly and a line more\n"
                             u"machine ftp.example.org login anna password justletters\n"
                             u"API_TOKEN=tokenletters restic --password flagletters\nThe end."_s;
        const QStringList secrets{u"lettersonly"_s, u"justletters"_s, u"tokenletters"_s, u"flagletters"_s};
        const auto holdsNone = [&secrets](const QString& out) {
            return std::none_of(secrets.begin(), secrets.end(), [&out](const QString& secret) { return out.contains(secret); });
        };
        const QString whole = SecretRedaction::redacted(text);
        QVERIFY(holdsNone(whole));
        int cut = 0;
        for (int search = 0; search < 500; ++search) {
            const QString out = SecretRedaction::redactedGivingUpAt(text, search);
            QVERIFY2(holdsNone(out), qPrintable(QString::number(search) + u": "_s + out));
            if (out == whole)
                continue;
            ++cut;
            QVERIFY2(out.endsWith(QLatin1String(SecretRedaction::kRedacted)), qPrintable(out));
        }
        // Every search of the pass was reached and given up on.
        QVERIFY(cut > 10);
        QCOMPARE(SecretRedaction::redactedGivingUpAt(text, 0), QLatin1String(SecretRedaction::kRedacted));
    }

    void knownValuesGoWhateverTheyLookLike_data()
    {
        QTest::addColumn<int>("shape");
        QTest::newRow("four words joined by -") << 0;
        QTest::newRow("words and blanks") << 1;
        QTest::newRow("printable signs") << 2;
        QTest::newRow("letters of any script") << 3;
        QTest::newRow("digits only") << 4;
    }
    void knownValuesGoWhateverTheyLookLike()
    {
        QFETCH(int, shape);
        static const QStringList words{u"tulip"_s, u"anchor"_s, u"velvet"_s, u"orbit"_s, u"maple"_s, u"cobalt"_s,
                                       u"harbor"_s, u"quartz"_s, u"ember"_s, u"lagoon"_s, u"saffron"_s, u"pivot"_s};
        const QString printable = kAlphanumeric + u"!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"_s;
        const QString scripts = u"äöüßéñøçłžЖЗИЛПФЦЧШЩЫЭЮЯ漢字かなカナ가나다"_s;
        QRandomGenerator random(quint32(6007 * (shape + 1)));
        QStringList faults;
        for (int i = 0; i < 300; ++i) {
            QString value;
            switch (shape) {
            case 0:
            case 1: {
                QStringList picked;
                for (int w = 0; w < 4; ++w)
                    picked.append(words.at(random.bounded(int(words.size()))));
                value = picked.join(shape == 0 ? u"-"_s : u" "_s);
                break;
            }
            case 2: value = randomRun(random, printable, 8 + random.bounded(30)); break;
            case 3: value = randomRun(random, scripts, 8 + random.bounded(12)); break;
            default: value = randomRun(random, u"0123456789"_s, 8 + random.bounded(8)); break;
            }
            // A longer value that holds this one goes whole too.
            const QString longer = value + u"-extra"_s;
            const QString text = u"set it to "_s + value + u", then "_s + longer + u"\n("_s + value + u")"_s;
            const QString out = SecretRedaction::redacted(text, {value, longer});
            if (out.contains(value) || out.contains(u"-extra"_s) || out != u"set it to [redacted], then [redacted]\n([redacted])"_s)
                faults.append(value + u" -> "_s + out);
        }
        QVERIFY2(faults.isEmpty(), qPrintable(QString::number(faults.size()) + u" of 300, e.g. "_s + faults.value(0)));
    }

    void knownValuesGoInAnyLetterCase_data()
    {
        // The value as the keyring holds it, the text that writes it, and
        // what must come out.
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString out = u"sign in with [redacted], then ([redacted])."_s;
        const auto written = [](const QString& first, const QString& second) {
            return u"sign in with "_s + first + u", then ("_s + second + u")."_s;
        };
        const QString key = u"correct-horse-battery-42"_s;
        QTest::newRow("capitals") << key << written(u"CORRECT-HORSE-BATTERY-42"_s, key) << out;
        QTest::newRow("each word capitalised")
            << key << written(u"Correct-Horse-Battery-42"_s, u"cOrReCt-HoRsE-bAtTeRy-42"_s) << out;
        QTest::newRow("kept in capitals, written small")
            << u"KIWI-LANTERN-OCEAN-DRUM"_s << written(u"kiwi-lantern-ocean-drum"_s, u"Kiwi-Lantern-Ocean-Drum"_s) << out;
        QTest::newRow("a sharp s written as SS")
            << u"straße-gelb-blau-7"_s << written(u"STRASSE-GELB-BLAU-7"_s, u"STRAẞE-GELB-BLAU-7"_s) << out;
        QTest::newRow("Greek with its final sigma")
            << u"σοφίας-κλειδί-9"_s << written(u"ΣΟΦΊΑΣ-ΚΛΕΙΔΊ-9"_s, u"Σοφίας-Κλειδί-9"_s) << out;
        QTest::newRow("Cyrillic") << u"пароль-ключ-дверь-5"_s << written(u"ПАРОЛЬ-КЛЮЧ-ДВЕРЬ-5"_s, u"Пароль-Ключ-Дверь-5"_s)
                                  << out;
        QTest::newRow("a ligature and its letters")
            << u"ﬁrewall-ﬂag-2024"_s << written(u"FIREWALL-FLAG-2024"_s, u"firewall-flag-2024"_s) << out;
        QTest::newRow("letters beyond the first plane")
            << u"𐐀𐐁𐐂𐐃-key-2024"_s << written(u"𐐨𐐩𐐪𐐫-KEY-2024"_s, u"𐐀𐐩𐐂𐐫-Key-2024"_s) << out;
        // A value that reads as a word goes only as it is written: in
        // another case it is the word.
        QTest::newRow("a word, in another case the word")
            << u"marzipan"_s << written(u"Marzipan"_s, u"marzipan"_s) << u"sign in with Marzipan, then ([redacted])."_s;
        QTest::newRow("a word in capitals, written small")
            << u"QUOKKAS"_s.repeated(2) << written(u"quokkasquokkas"_s, u"QUOKKASQUOKKAS"_s)
            << u"sign in with quokkasquokkas, then ([redacted])."_s;
        QTest::newRow("a long run of letters in any case")
            << u"zebracrossingtulip"_s << written(u"ZebraCrossingTulip"_s, u"ZEBRACROSSINGTULIP"_s) << out;
        // A value that repeats itself is found in a longer repetition, and
        // only where it stands.
        QTest::newRow("a value that repeats itself")
            << u"tick-tick-tick-boom"_s << written(u"TICK-TICK-TICK-TICK-TICK-BOOM"_s, u"tick-tick-boom"_s)
            << u"sign in with TICK-TICK-[redacted], then (tick-tick-boom)."_s;
    }
    void knownValuesGoInAnyLetterCase()
    {
        QFETCH(QString, value);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        compareWithKnownValue(value, text, expected);
        QVERIFY(SecretRedaction::containsCredential(text));
    }

    void theAppsOwnWordsStayAndValuesGo_data()
    {
        // The app's own log lines and file names, beside values written the
        // same way.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const auto same = [](const QString& text) {
            QTest::newRow(qPrintable(text.left(60))) << text << text;
        };
        same(u"DevicePairingManager: the PIN was retired after 5 wrong guesses"_s);
        same(u"AgentDatabase: agent.db is damaged (file is not a database); moved aside to "
             u"/home/me/.local/share/Tovimble/v2/agent.db.damaged-20261217T183102Z and started afresh"_s);
        same(u"LinuxVM: saved the booted machine in 812 ms to /root/.cache/Tovimble/vm-boots/3f9c0a7d2b1e4c5f8a9b0c1d2e3f4a5b.state"_s);
        same(u"API key is empty. No model or API key is set up yet. Your API key or OAuth token was rejected."_s);
        same(u"Discord: the bot token was refused (close code 4004); WhatsApp webhook refused: no app secret is set"_s);
        same(u"the password was changed, the secret is not set, the token was revoked."_s);
        same(u"nightly-build-20240517T101500Z-linux.tar.gz, backup_20240517T1015Z_full, /tmp/x/"
             u"8f14e45fceea167a5a36dedd4bea2543.json"_s);
        QTest::newRow("a value after is") << u"the password is hunter and my PIN is 4321"_s
                                          << u"the password is [redacted] and my PIN is [redacted]"_s;
        QTest::newRow("a word after is: or in quotes") << u"the password was: retired; the token is \"revoked\""_s
                                                       << u"the password was: [redacted] the token is \"[redacted]\""_s;
        QTest::newRow("a hex name in an address")
            << u"fetched https://feeds.example.com/private/3f9c0a7d2b1e4c5f8a9b0c1d2e3f4a5b.ics"_s
            << u"fetched https://feeds.example.com/private/[redacted].ics"_s;
        QTest::newRow("a key beside a stamp") << u"token-20261217T183102Z-a8F3kq9Lm2Xz7Vb4Nc6Wd1Ye"_s << u"[redacted]"_s;
    }
    void theAppsOwnWordsStayAndValuesGo()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(SecretRedaction::redacted(text), expected);
    }

    void longAndSelfReferringTextsEndRedacted_data()
    {
        // A megabyte of a run that a rule reads into (its label, command,
        // name or shape again and again), then secrets. The run comes out
        // as `kept` begins (empty: as written, so no search gave up on it),
        // and the secrets after it go. Whether each ends in time that grows
        // with its length alone, bench/redaction tells.
        QTest::addColumn<QString>("run");
        QTest::addColumn<QString>("kept");
        const QStringList ordinary{
            // Names and values: variables, queries, flags.
            u"A="_s, u"PWD="_s, u"?ABC=1&"_s, u"--a=x/"_s, u"--a x "_s,
            // Commands and their options.
            u"curl "_s, u"curl -b "_s, u"mysql "_s, u"htpasswd "_s, u"redis-cli -h "_s,
            // Labels and what sets them off.
            u"a_"_s, u"PASSWORD"_s, u"password "_s, u"%26password"_s, u"the PIN was retired "_s,
            // Addresses, files and shapes.
            u"https://"_s, u"a://b:"_s, u"a:1:b:c:"_s, u"machine h login u "_s, u"eyJ-"_s, u"Bearer "_s, u"-----BEGIN PRIVATE"_s,
            u"$6$a$"_s, u"-$1$"_s, u"sig="_s, u"<password>x"_s, u"key=\"a\" value=\""_s, u"Cookie: "_s, u"password x\n"_s,
            u"/a/0123456789abcdef0123456789abcdef.state "_s, u"x-20261217T183102Z-"_s,
            // What a pass writes, escapes, and broken or wide text.
            u"[redacted] "_s, u"\\\\"_s, u"ß"_s, QString(QChar(0xD83D)), u"correct-horse-battery-4"_s,
            // Escaped quotes and escapes of the signs that open a field.
            u"\\\""_s, u"\\'"_s, u"\\`"_s, u"\"\\"_s, u"\\="_s, u"\\ "_s, u"=\\\""_s, u":\\\""_s};
        for (const QString& run : ordinary)
            QTest::addRow("%s", qPrintable(QString(run).replace(u'\n', u'|'))) << run << QString();
        // Runs that hold values of their own.
        QTest::newRow("names of secrets") << u"TOKEN="_s << u"TOKEN=[redacted] "_s;
        QTest::newRow("labels as values") << u"password: "_s << u"password: password: "_s;
        QTest::newRow("a table of labels") << u"| password "_s << u"| password | [redacted] | password | [redacted]"_s;
        QTest::newRow("a label's value that is a label") << u"pass:\t"_s << u"pass:\tpass:\t"_s;
        QTest::newRow("a remembered value again and again")
            << u"CORRECT-HORSE-BATTERY-42 "_s << u"[redacted] [redacted] [redacted] "_s;
        QTest::newRow("a private key never closed") << u"-----BEGIN PRIVATE KEY-----"_s << u"[redacted]"_s;
        QTest::newRow("a file's password lines") << u"host h\nuser u\npassword "_s
                                                 << u"host h\nuser u\npassword [redacted]\nuser u\npassword [redacted]\n"_s;
        QTest::newRow("hashes") << u"{SHA}"_s << u"[redacted]"_s;
        QTest::newRow("data addresses and words")
            << u"data:a;base64,AAAA a8F3kq9Lm2Xz7Vb4Nc6Wd1Ye "_s << u"data:a;base64,AAAA [redacted] "_s;
    }
    void longAndSelfReferringTextsEndRedacted()
    {
        QFETCH(QString, run);
        QFETCH(QString, kept);
        SecretRedaction::rememberSecret(u"correct-horse-battery-42"_s);
        QString text;
        text.reserve(1'000'100);
        while (text.size() < 1'000'000)
            text += run;
        const qsizetype runLength = text.size();
        text += u" password: hunter2 and api_key = 'Zk9rQ2xp' and GITHUB_TOKEN=plainletters"_s;
        const QString out = SecretRedaction::redacted(text);
        QVERIFY2(!out.contains(u"hunter2"_s) && !out.contains(u"Zk9rQ2xp"_s) && !out.contains(u"plainletters"_s),
                 qPrintable(out.right(120)));
        if (kept.isEmpty())
            QVERIFY2(out.startsWith(QStringView(text).first(runLength)), qPrintable(out.right(120)));
        else
            QVERIFY2(out.startsWith(kept), qPrintable(out.left(120)));
    }

    // A megabyte of escaped quotes inside a label's quoted value (as
    // written, inside JSON's escapes, in single quotes, after a table's
    // border): the value goes to its closing quote, and what follows is
    // read as ever.
    void escapedQuotesAfterALabelEndRedacted_data()
    {
        QTest::addColumn<QString>("head");
        QTest::addColumn<QString>("run");
        QTest::addColumn<QString>("tail");
        QTest::addColumn<QString>("expected");
        QTest::newRow("double quotes") << u"password=\""_s << u"\\\""_s << u"\" and token: hunter2"_s
                                       << u"password=\"[redacted]\" and token: [redacted]"_s;
        QTest::newRow("single quotes") << u"password='"_s << u"\\'"_s << u"' and token: hunter2"_s
                                       << u"password='[redacted]' and token: [redacted]"_s;
        QTest::newRow("a JSON member") << u"{\"password\": \""_s << u"\\\""_s << u"\", \"token\": \"hunter2\"}"_s
                                       << u"{\"password\": \"[redacted]\", \"token\": \"[redacted]\"}"_s;
        QTest::newRow("an environment variable") << u"PGPASSWORD=\""_s << u"\\\""_s << u"\" token: hunter2"_s
                                                 << u"PGPASSWORD=\"[redacted]\" token: [redacted]"_s;
    }
    void escapedQuotesAfterALabelEndRedacted()
    {
        QFETCH(QString, head);
        QFETCH(QString, run);
        QFETCH(QString, tail);
        QFETCH(QString, expected);
        QString text = head;
        text.reserve(1'000'100);
        while (text.size() < 1'000'000)
            text += run;
        text += tail;
        QCOMPARE(SecretRedaction::redacted(text), expected);
    }

    // Past the longest text read, the rest goes unread, a secret in it too,
    // and with it the word the limit cuts.
    void pastTheLongestTextReadTheRestGoes()
    {
        const QString text = u"ordinary words, then password: hunter2 and the secret kiwi-ferry-gale-9911"_s;
        QCOMPARE(SecretRedaction::redactedReadingAtMost(text, 30), u"ordinary words, then [redacted]"_s);
        SecretRedaction::rememberSecret(u"kiwi-ferry-gale-9911"_s);
        QCOMPARE(SecretRedaction::redactedReadingAtMost(text, 60),
                 u"ordinary words, then password: [redacted] and the secret [redacted]"_s);
        QCOMPARE(SecretRedaction::redactedReadingAtMost(text, text.size()),
                 u"ordinary words, then password: [redacted] and the secret [redacted]"_s);
    }

    void deepAndWideRecordsEndRedacted()
    {
        // A record nested as deep as a JSON document may be, and a list of
        // words as long as a command line may be: each is read to its end.
        QByteArray deep;
        for (int i = 0; i < 500; ++i)
            deep += "{\"a\":[";
        deep += "\"password: hunter2\"";
        for (int i = 0; i < 500; ++i)
            deep += "]}";
        const QJsonDocument document = QJsonDocument::fromJson(deep);
        QVERIFY(document.isObject());
        const QByteArray out = QJsonDocument(SecretRedaction::redactedRecord(document.object()).toObject()).toJson();
        QVERIFY(!out.contains("hunter2"));
        QVERIFY(out.contains("password: [redacted]"));
        QJsonArray words;
        for (int i = 0; i < 100'000; ++i)
            words.append(u"--a"_s);
        words.append(u"--password"_s);
        words.append(u"plainletters"_s);
        const QJsonArray redacted = SecretRedaction::redactedJson(QJsonObject{{u"args"_s, words}}).toObject().value(u"args"_s).toArray();
        QCOMPARE(redacted.size(), words.size());
        QCOMPARE(redacted.last().toString(), QLatin1String(SecretRedaction::kRedacted));
        QCOMPARE(redacted.at(99'999).toString(), u"--a"_s);
        // A value built deeper than any document read from text: what lies
        // below the deepest level read goes whole, read or not.
        QJsonValue built(u"plainletters"_s);
        for (int i = 0; i < 3000; ++i)
            built = QJsonArray{built};
        QJsonValue leaf = SecretRedaction::redactedJson(built);
        int depth = 0;
        for (; leaf.isArray(); ++depth)
            leaf = leaf.toArray().at(0);
        QCOMPARE(leaf.toString(), QLatin1String(SecretRedaction::kRedacted));
        QVERIFY2(depth < 3000, qPrintable(QString::number(depth)));
    }

    void aBrokenTextStillLosesItsSecrets()
    {
        // Half a surrogate pair (a text cut in the middle of an emoji): the
        // rest of the text is read, and it stays as it was.
        const QString half = QString(QChar(0xD83D));
        const QString text = u"cut "_s + half + u" then password: hunter2 and ghp_16C7e42F292c6912E7710c838347Ae178B4a "_s
                             + QString(QChar(0xDE00)) + u" end"_s;
        QCOMPARE(SecretRedaction::redacted(text),
                 u"cut "_s + half + u" then password: [redacted] and [redacted] "_s + QString(QChar(0xDE00)) + u" end"_s);
    }

    void shortKnownValuesLeaveOrdinaryTextAlone()
    {
        // A stored PIN or a short password would take every such word out.
        const QString text = u"admin logged in from room 1234 at 10:30"_s;
        QCOMPARE(SecretRedaction::redacted(text, {u"admin"_s, u"1234"_s, u" 1234 "_s, u"10:30"_s}), text);
        SecretRedaction::rememberSecret(u"  room  "_s);
        QCOMPARE(SecretRedaction::redacted(text), text);
        QVERIFY(!SecretRedaction::rememberedSecrets().contains(u"room"_s));
    }

    // A value long enough as stored that reads short once shown (most of
    // it what rendering drops, or a run of blanks that reads as one) is no
    // key to seek as it reads: every "on" or "admin" of ordinary text would
    // go. It goes where it stands as given.
    void aValueThatReadsShortGoesOnlyAsGiven_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString zeroWidthOn = QString(6, QChar(0x200B)) + u"on"_s;
        QTest::newRow("zero-width spaces before a word")
            << zeroWidthOn << u"Turn it on, then on again: "_s + zeroWidthOn + u"."_s
            << u"Turn it on, then on again: [redacted]."_s;
        const QString softAdmin = u"a\u00ADd\u00ADm\u00ADi\u00ADn"_s;
        QTest::newRow("soft hyphens inside a word")
            << softAdmin << u"admin logged in as "_s + softAdmin << u"admin logged in as [redacted]"_s;
        QTest::newRow("a run of blanks")
            << u"ab      cd"_s << u"ab cd and ab\ncd stay, ab      cd goes"_s << u"ab cd and ab\ncd stay, [redacted] goes"_s;
        const QString nothingShown = u"\u200B\u200C\u200D\u2060\uFEFF\u00AD\u200B\u200B"_s;
        QTest::newRow("nothing that shows") << nothingShown << u"a"_s + nothingShown + u"b"_s << u"a[redacted]b"_s;
        // As long as a secret once shown, it is sought as it reads.
        QTest::newRow("reading as long as a secret")
            << u"\u200B\u200Bkiwi-lan"_s << u"see KIWI-LAN and kiwi-\nlan."_s << u"see [redacted] and [redacted]."_s;
    }
    void aValueThatReadsShortGoesOnlyAsGiven()
    {
        QFETCH(QString, value);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(SecretRedaction::redacted(text, {value}), expected);
        SecretRedaction::rememberSecret(value);
        QCOMPARE(SecretRedaction::redacted(text), expected);
    }

    void storedRecordsGiveTheirSecretTexts()
    {
        // An OAuth token as the keyring keeps it: its tokens are secrets,
        // its provider and type are not; bytes that are no text give none.
        const QString access = u"opaque access mint-lamp-river-stone"_s;
        const QString refresh = u"1//refresh-cloud-paper-night"_s;
        SecretRedaction::rememberStoredSecret(
            QJsonDocument(QJsonObject{{u"accessToken"_s, access}, {u"refreshToken"_s, refresh},
                                      {u"provider"_s, u"googleVertexProvider"_s}, {u"tokenType"_s, u"BearerOfAll"_s}})
                .toJson(QJsonDocument::Compact));
        SecretRedaction::rememberStoredSecret(QByteArray::fromHex("fffe0001") + "binary key bytes" + QByteArray::fromHex("80"));
        SecretRedaction::rememberStoredSecret(u"  kiwi-lantern-ocean-drum \n"_s.toUtf8());
        const QStringList remembered = SecretRedaction::rememberedSecrets();
        QVERIFY(remembered.contains(access));
        QVERIFY(remembered.contains(refresh));
        QVERIFY(remembered.contains(u"kiwi-lantern-ocean-drum"_s));
        QVERIFY(!remembered.contains(u"googleVertexProvider"_s));
        QVERIFY(!remembered.contains(u"BearerOfAll"_s));
        QVERIFY(std::none_of(remembered.begin(), remembered.end(), [](const QString& v) { return v.contains(u"binary"_s); }));
        QCOMPARE(SecretRedaction::redacted(u"sent "_s + access + u" and kiwi-lantern-ocean-drum"_s), u"sent [redacted] and [redacted]"_s);
        QVERIFY(SecretRedaction::containsCredential(u"the word kiwi-lantern-ocean-drum"_s));
        // An identifier that holds one is no identifier.
        const QJsonObject record{{u"id"_s, u"call-kiwi-lantern-ocean-drum"_s}, {u"turnId"_s, u"turn-7"_s}};
        const QJsonObject out = SecretRedaction::redactedRecord(record).toObject();
        QCOMPARE(out.value(u"id"_s).toString(), u"call-[redacted]"_s);
        QCOMPARE(out.value(u"turnId"_s).toString(), u"turn-7"_s);
    }

    void logLinesLeaveRedacted()
    {
        LogCapture capture;
        const QtMessageHandler previous = SecretRedaction::redactLogLines();
        SecretRedaction::rememberSecret(u"walnut-prism-ferry-gale"_s);
        static const QLoggingCategory category("com.tovimble.app.test.redaction");
        qCWarning(category).noquote()
            << "Login with walnut-prism-ferry-gale (WALNUT-PRISM-FERRY-GALE) to redis://:Hq8z2Lp@cache failed";
        qInstallMessageHandler(previous);
        qCWarning(category) << "after";
        const QList<LogCapture::Line> lines = capture.lines();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0).message, u"Login with [redacted] ([redacted]) to redis://:[redacted]@cache failed"_s);
        QCOMPARE(lines.at(0).category, u"com.tovimble.app.test.redaction"_s);
    }

    // An own key is found however a wrapper or an address wrote it: split
    // by a line break (LF, CRLF, CR, with the blanks a wrapper indents
    // with), percent-encoded (either case of hex, "+" for a blank or
    // itself, encoded in part, UTF-8 of several bytes) or both; text that
    // only holds pieces of it stays.
    void ownKeysAreFoundSplitOrEncoded_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString dashed = u"kestrel-Quartz-9184-lumen"_s;
        const QString signs = u"s3cr/et+key=v@lue"_s;
        QTest::newRow("LF") << dashed << u"key kestrel-Quartz-\n9184-lumen end"_s << u"key [redacted] end"_s;
        QTest::newRow("CRLF and indentation")
            << dashed << u"key kestrel-Quartz-9184  \r\n      -lumen end"_s << u"key [redacted] end"_s;
        QTest::newRow("CR") << dashed << u"kestrel-Qua\rrtz-9184-lumen"_s << u"[redacted]"_s;
        QTest::newRow("a quote's marks between the pieces") << dashed << u"> kestrel-\n> Quartz-9184-\n\tlumen"_s << u"> kestrel-\n> Quartz-9184-\n\tlumen"_s;
        QTest::newRow("split, another case") << dashed << u"KESTREL-QUARTZ-\n9184-LUMEN!"_s << u"[redacted]!"_s;
        QTest::newRow("split twice") << dashed << u"kestrel-\nQuartz-\n9184-lumen"_s << u"[redacted]"_s;
        QTest::newRow("upper-case hex")
            << dashed << u"https://h.example/?k=kestrel%2DQuartz%2D9184%2Dlumen&x=1"_s << u"https://h.example/?k=[redacted]&x=1"_s;
        QTest::newRow("lower-case hex") << signs << u"?t=s3cr%2fet%2bkey%3dv%40lue&n=2"_s << u"?t=[redacted]&n=2"_s;
        QTest::newRow("encoded in part") << signs << u"?t=s3cr/et%2Bkey=v%40lue"_s << u"?t=[redacted]"_s;
        QTest::newRow("plus as itself") << signs << u"?t=s3cr%2Fet+key%3Dv%40lue"_s << u"?t=[redacted]"_s;
        QTest::newRow("plus for a blank")
            << u"correct horse battery 42"_s << u"?p=correct+horse+battery+42&q=a"_s << u"?p=[redacted]&q=a"_s;
        QTest::newRow("%20 for a blank")
            << u"correct horse battery 42"_s << u"?p=correct%20horse%20battery%2042"_s << u"?p=[redacted]"_s;
        QTest::newRow("every letter encoded")
            << u"Zebra-Pylon-3371"_s << u"k=%5A%65%62%72%61%2D%50%79%6C%6F%6E%2D%33%33%37%31;"_s << u"k=[redacted];"_s;
        QTest::newRow("UTF-8 of several bytes")
            << u"P\u00e4sswort-\u00d6rtlich-77"_s << u"?p=P%C3%A4sswort-%c3%96rtlich-77"_s << u"?p=[redacted]"_s;
        QTest::newRow("encoded and wrapped")
            << dashed << u"?t=kestrel%2DQuartz%2D\n    9184%2Dlumen"_s << u"?t=[redacted]"_s;
        QTest::newRow("encoded, another case") << dashed << u"?t=KESTREL%2dQUARTZ%2d9184%2dLUMEN"_s << u"?t=[redacted]"_s;
        QTest::newRow("pieces only") << dashed << u"kestrel-Quartz-\n9184 lumen, kestrel%2DQuartz"_s
                                     << u"kestrel-Quartz-\n9184 lumen, kestrel%2DQuartz"_s;
        QTest::newRow("escapes that are no text")
            << dashed << u"?a=%ZZ%C3%28%E2%82%F0%9F%2Fkestrel-Quartz-9184-lum"_s
            << u"?a=%ZZ%C3%28%E2%82%F0%9F%2Fkestrel-Quartz-9184-lum"_s;
        QTest::newRow("a break between words stays")
            << dashed << u"kestrel-Quartz-9184-lumen is\nkestrel"_s << u"[redacted] is\nkestrel"_s;
        // A wrap may fall inside an escape: between a character's escapes,
        // between an escape's digits, after its percent sign.
        const QString umlauts = u"P\u00e4sswort-\u00d6rtlich-77"_s;
        QTest::newRow("wrapped between a character's escapes")
            << umlauts << u"?p=P%C3\n%A4sswort-%c3%96rtlich-77 end"_s << u"?p=[redacted] end"_s;
        QTest::newRow("wrapped inside an escape's digits, CRLF")
            << umlauts << u"?p=P%C\r\n3%A4sswort-%c3%96rtlich-77"_s << u"?p=[redacted]"_s;
        QTest::newRow("wrapped after a percent sign")
            << umlauts << u"?p=P%\nC3%A4sswort-%c3%96rtlich-77"_s << u"?p=[redacted]"_s;
        QTest::newRow("wrapped inside an escape, indented")
            << umlauts << u"?p=P%C3%A4sswort-%c3 \r\n    %96rtlich-77"_s << u"?p=[redacted]"_s;
        QTest::newRow("wrapped inside an escape of one byte")
            << dashed << u"?t=kestrel%2\nDQuartz%2D9184%\r\n2Dlumen"_s << u"?t=[redacted]"_s;
        QTest::newRow("wrapped twice inside one character")
            << umlauts << u"?p=P%C\n3\n%A\n4sswort-%c3%96rtlich-77"_s << u"?p=[redacted]"_s;
        QTest::newRow("a blank inside an escape is no wrap")
            << umlauts << u"?p=P%C3 %A4sswort-%c3%96rtlich-77"_s << u"?p=P%C3 %A4sswort-%c3%96rtlich-77"_s;
        QTest::newRow("a wrap after a share, then hex")
            << dashed << u"up 100%\nC3 of kestrel-Quartz-9184 and 50%\n2D"_s
            << u"up 100%\nC3 of kestrel-Quartz-9184 and 50%\n2D"_s;
    }

    void ownKeysAreFoundSplitOrEncoded()
    {
        QFETCH(QString, value);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        compareWithKnownValue(value, text, expected);
    }

    // While the known secrets load, lines are held: none is written until
    // they are known, then each in its order, redacted with what was
    // remembered meanwhile; past what is held, lines are left out and
    // counted. A fatal line goes at once, the held ones do not.
    void logLinesWaitForTheKnownSecrets()
    {
        LogCapture capture;
        struct Restore {
            QtMessageHandler previous = SecretRedaction::redactLogLines();
            ~Restore()
            {
                SecretRedaction::knownSecretsLoaded();
                qInstallMessageHandler(previous);
            }
        } restore;
        static const QLoggingCategory category("com.tovimble.app.test.held");
        const QString category_ = u"com.tovimble.app.test.held"_s;
        SecretRedaction::beginLoadingKnownSecrets();
        QVERIFY(!SecretRedaction::knownSecretsAreLoaded());
        QVERIFY(SecretRedaction::knownSecretsPending().has_value());
        qCWarning(category).noquote() << "first: cobalt-heron-vesper-17";
        std::thread([] { qCInfo(category).noquote() << "second, from a worker: cobalt-heron-vesper-17"; }).join();
        for (qsizetype i = 2; i < SecretRedaction::kHeldLogLines + 5; ++i)
            qCWarning(category).noquote() << "line" << i;
        QCOMPARE(capture.count(category_, QString()), 0);
        SecretRedaction::rememberSecret(u"cobalt-heron-vesper-17"_s);
        SecretRedaction::knownSecretsLoaded();
        QVERIFY(SecretRedaction::knownSecretsAreLoaded());
        qCWarning(category).noquote() << "after: cobalt-heron-vesper-17";
        const QList<LogCapture::Line> lines = capture.lines();
        QStringList held;
        for (const LogCapture::Line& line : lines) {
            if (line.category == category_)
                held.append(line.message);
        }
        QCOMPARE(held.size(), SecretRedaction::kHeldLogLines + 1);
        QCOMPARE(held.first(), u"first: [redacted]"_s);
        QCOMPARE(held.at(1), u"second, from a worker: [redacted]"_s);
        QCOMPARE(held.at(2), u"line 2"_s);
        QCOMPARE(held.last(), u"after: [redacted]"_s);
        QCOMPARE(capture.count(u"com.tovimble.app.redaction"_s, u"SecretRedaction: 5 log lines left out, past what was held"_s), 1);
        for (const LogCapture::Line& line : lines)
            QVERIFY2(!line.message.contains(u"cobalt-heron"_s), qPrintable(line.message));
        // Nothing under way: an exit goes on at once.
        QVERIFY(!SecretRedaction::knownSecretsPending().has_value());
        awaitTask(SecretRedaction::whenKnownSecretsLoaded());
    }

    // An exit that awaits the known secrets goes on only once they are
    // loaded, on its own thread's event loop.
    void exitsAwaitTheKnownSecrets()
    {
        SecretRedaction::beginLoadingKnownSecrets();
        bool through = false;
        auto waiting = [](bool& done) -> QCoro::Task<void> {
            co_await SecretRedaction::whenKnownSecretsLoaded();
            done = SecretRedaction::knownSecretsAreLoaded();
        };
        QCoro::Task<void> task = waiting(through);
        QCoreApplication::processEvents();
        QVERIFY(!through);
        std::thread([] { SecretRedaction::knownSecretsLoaded(); }).join();
        awaitTask(std::move(task));
        QVERIFY(through);
    }

    // A request waiting for them whose session goes meanwhile (an app that
    // quits at start, and with it whoever asked) sends nothing and resumes
    // nobody: its caller is gone.
    void aRequestWhoseSessionWentWhileItWaitedSendsNothing()
    {
        SecretRedaction::beginLoadingKnownSecrets();
        auto session = std::make_unique<QNetworkAccessManager>();
        bool resumed = false;
        auto asking = [](QNetworkAccessManager* through, bool& resumed) -> QCoro::Task<void> {
            try {
                QCoro::Task<std::optional<HttpResponse>> fetching =
                    fetchHttp(through, HttpRequest::get(QUrl(u"http://127.0.0.1:9/"_s), std::chrono::seconds(5)), {});
                co_await fetching;
            } catch (const std::exception&) {
            }
            resumed = true;
        };
        QCoro::Task<void> task = asking(session.get(), resumed);
        QCoreApplication::processEvents();
        session.reset();
        std::thread([] { SecretRedaction::knownSecretsLoaded(); }).join();
        // The wait's end is delivered through the event loop.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QVERIFY(!resumed);
        QVERIFY(!task.isReady());
    }

    void ordinaryTextStaysWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("library names") << u"from huggingface_hub import hf_hub_download; npm_config_cache=~/.npm"_s;
        QTest::newRow("mode names") << u"set sk_live_mode and rk_test_suite to true"_s;
        QTest::newRow("GitLab words") << u"create a glpat token in the GitLab settings"_s;
        QTest::newRow("an address with a signature word") << u"https://example.com/docs?page=sig-verification"_s;
        QTest::newRow("a database's primary key") << u"the primary key: id, the foreign key: user_id"_s;
        QTest::newRow("a time") << u"meet at 10:30 in room 1234567:AB"_s;
        QTest::newRow("version strings") << u"Qt 6.4.2, build 2024.05.17-rc1, python3.11"_s;
        QTest::newRow("addresses with ports and paths")
            << u"see https://example.com:8443/a:b@c and ssh://git@github.com:22/repo and http://[::1]:8080/"_s;
        QTest::newRow("times and addresses with colons")
            << u"10:30:00, 2024-05-17 10:30:00:123, fe80:0:0:0:200:f8ff:fe21:67cf, ::1, 12:34:56:78"_s;
        QTest::newRow("compiler output") << u"src/main.cpp:12:5: error: expected ';' before 'return'"_s;
        QTest::newRow("prose about passwords")
            << u"the default password policy, the machine learning password reset, the password island"_s;
        QTest::newRow("options that hold no secret")
            << u"find . -print; ssh -p 2222 me@host; sshpass -f file ssh; --password-file=secrets.txt --token-limit"_s;
        QTest::newRow("prose about auth") << u"auth: none, \"auth\": true, oauth=on, _authors=3"_s;
        QTest::newRow("names of secret fields")
            << u"{\"required\": [\"password\", \"username\"], \"properties\": {\"password\": {\"type\": \"string\"}}}\n"
               u"fields = (\"password\", \"email\"); values(\"token\", \"name\"); The \"password\" field and the 'token' column"_s;
        QTest::newRow("markup about passwords")
            << u"<label for=\"password\">Password</label><input name=\"password\" value=\"\"><title>Reset your password</title>"
               u"<passwordPolicy>strict</passwordPolicy><tokenLimit>4096</tokenLimit>"_s;
        QTest::newRow("prose and placeholders after Authorization")
            << u"Authorization: required for all requests. Authorization: none. Authorization: Bearer <token>. "
               u"Authorization: Bearer $TOKEN. Authorization: Bearer ${{ secrets.X }}. Cookie consent: yes"_s;
        QTest::newRow("authorizations of one request")
            << u"Authorization: Digest username=\"bob\", realm=\"shop\", nonce=\"dcd98b\", qop=auth\n"
               u"Authorization: AWS4-HMAC-SHA256 SignedHeaders=host;x-amz-date"_s;
        QTest::newRow("commands without a password")
            << u"mysql -u root -p\nzip -r out.zip dir\n7z a -mx9 out.7z dir\nps -u root,daemon\ncurl -b cookies.txt x\n"
               u"keytool -list -keystore x.jks -storepass:env KS\nredis-cli -h host ping\nsqlcmd -S db -E\nls -a ~\n"
               u"mongosh -u admin -p --authenticationDatabase admin\nhtpasswd -c .htpasswd admin"_s;
        QTest::newRow("commands that name a password without holding it")
            << u"redis-cli -a $REDIS_PASSWORD ping\nmysql -u root -p\"${DB_PASSWORD}\" shop\ncurl -b 'session=<value>' x\n"
               u"htpasswd -b .htpasswd admin \"$PW\"\nzip -P %ZIP_PASSWORD% out.zip f\n"
               u"define('DB_PASSWORD', '<your password>'); os.Setenv(\"API_TOKEN\", \"{{ secrets.token }}\")\n"
               u"ConvertTo-SecureString $env:PW -AsPlainText -Force; ConvertTo-SecureString -String $plain -AsPlainText"_s;
        QTest::newRow("tokens taken from a command")
            << u"export GITHUB_TOKEN=$(gh auth token)\nTOKEN=$(gcloud auth print-access-token)\n"
               u"GH_TOKEN=$(gh auth token) gh api user"_s;
        QTest::newRow("settings that are no secret")
            << u"PWD=/home/me OLDPWD=/tmp EDITOR=\"code --wait\"; define('WP_DEBUG', true); define( 'DB_NAME', 'shop' ); "
               u"os.Setenv(\"HOME\", \"/root\"); err := run(); tokens := split(text); headers['Content-Type'] = 'json'; "
               u"row['password_hash'] = h; password_hash: bcrypt, token_count: many, pin_code: none"_s;
        QTest::newRow("prose whose lines start with a file's keywords")
            << u"Keep them apart:\npassword managers help a lot\nfrom then on.\n\nuser guide\npassword reset steps"_s;
        QTest::newRow("dollars and shell arguments") << u"it costs $6 or $1.50; echo $1$2$3$4$5$6$7$8; {SHA} and {PLAIN} schemes"_s;
        QTest::newRow("addresses with an @ past their host")
            << u"https://example.com/a@b, https://user@host/x, http://host:8080/?email=a@b.com, git@github.com:me/r.git"_s;
    }
    void ordinaryTextStaysWhole()
    {
        QFETCH(QString, text);
        QCOMPARE(SecretRedaction::redacted(text), text);
    }

    void secretNamesTakeTheirWholeValue_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("secret");
        QTest::newRow("joined token") << u"identitytoken"_s << true;
        QTest::newRow("joined secret") << u"apisecret"_s << true;
        QTest::newRow("joined key") << u"authkey"_s << true;
        QTest::newRow("camelCase auth key") << u"AuthKey"_s << true;
        QTest::newRow("snake case auth key") << u"AUTH_KEY"_s << true;
        QTest::newRow("a page's token") << u"nexttoken"_s << false;
        QTest::newRow("a count of tokens") << u"maxtokens"_s << false;
        QTest::newRow("an auth key's id") << u"authKeyId"_s << false;
        QTest::newRow("a bypass") << u"bypass"_s << false;
    }
    void secretNamesTakeTheirWholeValue()
    {
        QFETCH(QString, name);
        QFETCH(bool, secret);
        const QJsonObject record{{name, u"plainletters"_s}};
        QCOMPARE(SecretRedaction::redactedJson(record).toObject().value(name).toString(),
                 secret ? QLatin1String(SecretRedaction::kRedacted) : u"plainletters"_s);
    }

    void aRecordKeepsItsIdentifiersAndLosesItsSecrets()
    {
        const QString key = u"ghp_16C7e42F292c6912E7710c838347Ae178B4a"_s;
        const QJsonObject record{
            {u"id"_s, u"toolu_01A09q90qw90lq917835lq9X"_s},
            {u"toolCallID"_s, u"call_a1b2c3d4e5f6a7b8c9d0e1f2"_s},
            {u"content"_s, u"token "_s + key},
            {u"apiKeyId"_s, key},
            {u"calls"_s, QJsonArray{QJsonObject{{u"turnId"_s, u"8f14e45fceea167a5a36dedd4bea2543"_s},
                                                {u"arguments"_s, QJsonObject{{u"password"_s, u"hunter2"_s}}}}}},
        };
        const QJsonObject redacted = SecretRedaction::redactedRecord(record).toObject();
        QCOMPARE(redacted.value(u"id"_s), record.value(u"id"_s));
        QCOMPARE(redacted.value(u"toolCallID"_s), record.value(u"toolCallID"_s));
        QCOMPARE(redacted.value(u"content"_s).toString(), u"token [redacted]"_s);
        // An identifier that holds a key shape is no identifier.
        QCOMPARE(redacted.value(u"apiKeyId"_s).toString(), u"[redacted]"_s);
        const QJsonObject call = redacted.value(u"calls"_s).toArray().at(0).toObject();
        QCOMPARE(call.value(u"turnId"_s).toString(), u"8f14e45fceea167a5a36dedd4bea2543"_s);
        QCOMPARE(call.value(u"arguments"_s).toObject().value(u"password"_s).toString(), u"[redacted]"_s);
        // The plain walk takes random-looking ids too.
        QCOMPARE(SecretRedaction::redactedJson(record).toObject().value(u"toolCallID"_s).toString(), u"[redacted]"_s);
    }
};

TOVIMBLE_TEST(SecretRedactionTest)
#include "SecretRedactionTest.moc"
