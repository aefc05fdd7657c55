// The service's start command: the parameter text is split into values, the values fill the start
// parameters, the checks decide, and an accepted start becomes OpenVPN's argument list. Checked for every
// input: quoted values come back as they were; an accepted start gives an argument list in which no value
// of ours can be read as an option or leave the configuration folder.
#include "fuzz/fuzzcheck.h"
#include "service/ovpnparams.h"

#include <QHash>

using namespace quarvo::service;
using quarvo::fuzz::Input;

namespace {

QString quoted(const QString &value)
{
    QString v = value;
    v.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + v + QLatin1Char('"');
}

void checkCommandLine(const TOvpnStartParameters &p, const QString &text)
{
    const QString folder = QStringLiteral("/etc/openvpn/quarvo");
    const OvpnCommandLine c = BuildOvpnCommandLine(p, folder);
    const QStringList &a = c.arguments;
    // Every option we pass is followed by its fixed number of values; none of those may look like an option.
    static const QHash<QString, int> valueCounts = {{QStringLiteral("--config"), 1},
                                                    {QStringLiteral("--remote"), 1},
                                                    {QStringLiteral("--log-append"), 1},
                                                    {QStringLiteral("--port"), 1},
                                                    {QStringLiteral("--proto"), 1},
                                                    {QStringLiteral("--ip-win32"), 1},
                                                    {QStringLiteral("--auto-proxy"), 0},
                                                    {QStringLiteral("--http-proxy"), 3},
                                                    {QStringLiteral("--ignore-unknown-option"), 2}};
    for (qsizetype i = 0; i < a.size();) {
        FUZZ_CHECK(valueCounts.contains(a[i]),
                   QStringLiteral("unexpected argument %1 in %2").arg(a[i], text));
        const int n = valueCounts.value(a[i]);
        FUZZ_CHECK(i + n < a.size(), text);
        for (int k = 1; k <= n; ++k) {
            FUZZ_CHECK(!a[i + k].startsWith(QLatin1Char('-')),
                       QStringLiteral("value %1 of %2 in %3").arg(a[i + k], a[i], text));
            // An empty proxy name is passed on as an empty host (the static proxy without a name is a
            // known case); every other value is given.
            const bool emptyHostAllowed = a[i] == QLatin1String("--http-proxy") && k == 1;
            FUZZ_CHECK(emptyHostAllowed || !a[i + k].isEmpty(),
                       QStringLiteral("empty value %1 of %2 in %3").arg(k).arg(a[i], text));
        }
        if (a[i] == QLatin1String("--config")) {
            const QString config = a[i + 1];
            FUZZ_CHECK(config.startsWith(folder + QLatin1Char('/')), text);
            const QString name = config.mid(folder.size() + 1);
            FUZZ_CHECK(!name.contains(QLatin1Char('/')) && name != QLatin1String("..") &&
                           name != QLatin1String("."),
                       text);
        }
        i += 1 + n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const bool roundTrip = in.flag();
    const QString text = QString::fromUtf8(in.rest());

    if (roundTrip) {
        // Each value of the input (cut at NUL characters, which end a command) is sent quoted.
        QStringList values = text.split(QChar(0));
        QStringList pieces;
        for (const QString &v : std::as_const(values))
            pieces.append(quoted(v));
        const QStringList back = SplitStartParameters(pieces.join(QLatin1Char(',')));
        FUZZ_CHECK(back == values,
                   pieces.join(QLatin1Char(',')) + QStringLiteral(" -> ") + back.join(QStringLiteral(" | ")));
    }

    const QStringList values = SplitStartParameters(text);
    for (const QString &v : values)
        FUZZ_CHECK(!v.contains(QChar(0)), text);
    TOvpnStartParameters p;
    ApplyStartParameters(p, values);
    if (CheckStartParameters(p).isEmpty())
        checkCommandLine(p, text);
    return 0;
}
