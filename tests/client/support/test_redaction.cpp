// The redaction rules on the kinds of lines a report carries: settings and store lines, log lines with
// URL queries and form bodies, the console's credential command, URL user parts, known secret texts.
#include "client/support/redaction.h"

#include <gtest/gtest.h>

using quarvo::client::support::TRedactor;

TEST(Redaction, LinesOfSettingsLogsAndTraces)
{
    const QString set = TRedactor::Marker(true);
    const QString empty = TRedactor::Marker(false);
    const struct
    {
        const char *in;
        QString out;
    } cases[] = {
        // settings file and stores: the value to the end of the line, whatever it holds
        {"login_password=Geheim 1&2", "login_password=" + set},
        {"login_password_crypt=2A1F3C00", "login_password_crypt=" + set},
        {"proxy_password=", "proxy_password=" + empty},
        {"  password = x y", "  password = " + set},
        {"password_key=abc", "password_key=" + set},
        {"proxy_username=tech1", "proxy_username=tech1"},
        {"RegPath=\\Software\\Veltrana\\Vanterm", "RegPath=\\Software\\Veltrana\\Vanterm"},
        {"[Server1]", "[Server1]"},
        // log lines: a URL's query and a form body keep everything but the secret values
        {"12.12.26 10:00:01: GET /portal/login.php?user=tech1&password=Hunter2&x=1",
         "12.12.26 10:00:01: GET /portal/login.php?user=tech1&password=" + set + "&x=1"},
        {"POST body: user=tech1&Passwort=abc%26d&sms=246810",
         "POST body: user=tech1&Passwort=" + set + "&sms=246810"},
        {"form pwd=;next=1", "form pwd=" + empty + ";next=1"},
        {"{\"user\": \"a\", \"password\": \"p\\\"q\"}", "{\"user\": \"a\", \"password\": " + set + "}"},
        // the console's credential command
        {"ovpn password \"Auth\" \"Lab-Pass-1\"", "ovpn password \"Auth\" " + set},
        {">PASSWORD:Need 'Auth' username/password", ">PASSWORD:Need 'Auth' username/password"},
        // URL user part and the command line's password parameter
        {"proxy http://tech:Pr0xy@192.0.2.8:3128/", "proxy http://tech:" + set + "@192.0.2.8:3128/"},
        {"START: parameters c u:tech1 p:Secret9 l:Lab", "START: parameters c u:tech1 p:" + set + " l:Lab"},
        {"http://192.0.2.1:80/x", "http://192.0.2.1:80/x"},
        // a known secret anywhere else
        {"Verification with Lab-Pass-1 failed", "Verification with " + set + " failed"},
    };
    TRedactor r;
    r.AddSecret("Lab-Pass-1");
    r.AddSecret("ab"); // too short to remove everywhere
    for (const auto &c : cases)
        EXPECT_EQ(r.RedactLine(QString::fromUtf8(c.in)), c.out) << c.in;
}

TEST(Redaction, TextKeepsItsLineEnds)
{
    TRedactor r;
    EXPECT_EQ(r.RedactText("a=1\r\npassword=x\r\n\nb=2"),
              "a=1\r\npassword=" + TRedactor::Marker(true) + "\r\n\nb=2");
}

TEST(Redaction, SecretNames)
{
    for (const char *name : {"password", "login_password_crypt", "proxy_password", "password_key", "Key",
                             "api_token", "client_secret", "pwd"})
        EXPECT_TRUE(TRedactor::IsSecretName(QString::fromLatin1(name))) << name;
    for (const char *name : {"user", "login_username", "RegPath", "servername", "port", "monkeys"})
        EXPECT_FALSE(TRedactor::IsSecretName(QString::fromLatin1(name))) << name;
}
