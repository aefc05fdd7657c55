#include "client/connection/routeanswer.h"

#include "client/core/textcodec.h"

namespace quarvo::client {

namespace {

bool isSeparatorSpace(QChar c)
{
    return c.unicode() <= 0x20;
}

} // namespace

QStringList SplitAnswerFields(const QString &answer)
{
    QStringList fields;
    const qsizetype n = answer.size();
    qsizetype p = 0;
    auto skipSpace = [&] {
        while (p < n && isSeparatorSpace(answer[p]))
            ++p;
    };
    skipSpace();
    while (p < n) {
        QString field;
        if (answer[p] == QLatin1Char('"')) {
            ++p;
            while (p < n) {
                if (answer[p] == QLatin1Char('"')) {
                    if (p + 1 < n && answer[p + 1] == QLatin1Char('"')) {
                        field += QLatin1Char('"');
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                field += answer[p++];
            }
        } else {
            const qsizetype start = p;
            while (p < n && !isSeparatorSpace(answer[p]) && answer[p] != QLatin1Char(','))
                ++p;
            field = answer.mid(start, p - start);
        }
        fields << field;
        skipSpace();
        if (p < n && answer[p] == QLatin1Char(',')) {
            if (p + 1 == n)
                fields << QString();
            ++p;
            skipSpace();
        }
    }
    return fields;
}

RouteAnswer ParseRouteAnswer(const QString &answer)
{
    const QStringList f = SplitAnswerFields(answer);
    if (f.size() != 6)
        return {};
    RouteAnswer r{true, f[1], f[2], f[3], f[4], f[5]};
    r.valid = IsIPv4Address(r.host) && IsIPv4Address(r.mask) && IsIPv4Address(r.network) &&
              IsIPv4Address(r.gateway);
    return r.valid ? r : RouteAnswer{};
}

ReplacementAnswer ParseReplacementAnswer(const QString &answer)
{
    const QStringList f = SplitAnswerFields(answer);
    if (f.size() != 3)
        return {};
    ReplacementAnswer r{true, f[0], f[1], f[2]};
    r.valid = IsIPv4Address(r.mask) && IsIPv4Address(r.network) && IsIPv4Address(r.gateway);
    return r.valid ? r : ReplacementAnswer{};
}

DeviceAnswer ParseDeviceAnswer(const QString &answer)
{
    const QStringList f = SplitAnswerFields(answer);
    if (f.size() <= 9)
        return {};
    return {true, f[0], f[8]};
}

} // namespace quarvo::client
