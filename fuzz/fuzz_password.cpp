// The password cipher of the settings file. Enciphering then deciphering gives the password back, for any
// password and any key of 8-bit characters (the built-in key and the stored ones); a password of
// characters below 256 gives one three-digit group per character. Deciphering any text never fails hard.
#include "client/core/settings.h"
#include "fuzz/fuzzcheck.h"

using namespace quarvo::client;
using quarvo::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.byte();
    const QString key = QString::fromLatin1(in.piece(64));
    const QByteArray rest = in.rest();
    // The password as UTF-8 (any character) or as Latin-1 (every character below 256).
    const QString password = (mode & 1) ? QString::fromLatin1(rest) : QString::fromUtf8(rest);

    const QString cipher = EncryptPassword(password, key);
    if (password.isEmpty() || key.isEmpty()) {
        FUZZ_CHECK(cipher.isEmpty(), cipher);
    } else {
        for (const QChar c : cipher)
            FUZZ_CHECK(c >= QLatin1Char('0') && c <= QLatin1Char('9'), cipher);
        bool below256 = true;
        for (const QChar c : password)
            below256 = below256 && c.unicode() < 256;
        if (below256)
            FUZZ_CHECK(cipher.size() == 3 * password.size(), password + QStringLiteral(" -> ") + cipher);
        const QString back = DecryptPassword(cipher, key);
        FUZZ_CHECK(back == password, QStringLiteral("password %1 key %2 cipher %3 back %4")
                                         .arg(QString::fromLatin1(password.toUtf8().toHex()),
                                              QString::fromLatin1(key.toUtf8().toHex()), cipher,
                                              QString::fromLatin1(back.toUtf8().toHex())));
    }
    // Any stored text, also one edited by hand.
    DecryptPassword(QString::fromLatin1(rest), key);
    return 0;
}
