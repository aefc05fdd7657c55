/*
 * Turns one recorded address check into an indented JSON document and reads such a document back,
 * so that a check run against the real kernel can be judged again later without it. Each kernel
 * answer is kept as its error number plus its bytes in base64. The context's lists and the connect
 * attempts become JSON arrays. Loading fills a caller's struct field by field, and keys that are
 * missing leave defaults: zero, empty text, an empty answer, or port -1.
 */
#pragma once

// A recorded address check: the request, the client's context, the kernel's answers as received and the
// outcomes of the connects, as one JSON file. The namespace test writes them (QUARVO_RECORD_ADDRESSCHECK
// names the folder); the table test judges them again.

#include "client/connection/addresscheck.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace quarvo::test {

// Everything needed to reach a verdict again: the question asked, what the client knew, and what
// the kernel and the connects gave back.
struct AddressCheckCase
{
    client::TAddressCheckRequest request;
    client::TAddressCheckContext context;
    client::TAddressCheckAnswers answers;
    QList<client::TConnectAttempt> connects;
};

inline QJsonObject answerToJson(const client::TKernelAnswer &a)
{
    // Base64 output is plain ASCII, so reading it as Latin-1 keeps it byte for byte; the raw bytes
    // could not be held unchanged in a JSON string.
    return {{"error", a.error}, {"bytes", QString::fromLatin1(a.bytes.toBase64())}};
}

inline client::TKernelAnswer answerFromJson(const QJsonValue &v)
{
    // A missing "error" reads as 0 and missing "bytes" as an empty array, so an absent answer
    // becomes error 0 with no bytes.
    return {v[QLatin1String("error")].toInt(),
            QByteArray::fromBase64(v[QLatin1String("bytes")].toString().toLatin1())};
}

inline QStringList listFromJson(const QJsonValue &v)
{
    QStringList out;
    for (const QJsonValue &item : v.toArray())
        out << item.toString();
    return out;
}

inline QByteArray saveAddressCheckCase(const AddressCheckCase &c)
{
    QJsonArray ports;
    for (const quint16 port : c.context.routerPorts)
        ports.append(port);
    QJsonArray connects;
    // The outcome is stored as the enum's integer, so recorded files keep their meaning only while
    // the values of TConnectAttempt::Outcome stay in their order.
    for (const client::TConnectAttempt &a : c.connects)
        connects.append(QJsonObject{{"port", a.port},
                                    {"outcome", static_cast<int>(a.outcome)},
                                    {"elapsedMs", a.elapsedMs},
                                    {"errorText", a.errorText}});
    const QJsonObject answers{{"route", answerToJson(c.answers.route)},
                              {"links", answerToJson(c.answers.links)},
                              {"addresses", answerToJson(c.answers.addresses)},
                              {"routes", answerToJson(c.answers.routes)},
                              {"sockets4", answerToJson(c.answers.sockets4)},
                              {"sockets6", answerToJson(c.answers.sockets6)},
                              {"neighbour", answerToJson(c.answers.neighbour)},
                              {"neighbourAfter", answerToJson(c.answers.neighbourAfter)}};
    const QJsonObject root{
        {"address", c.request.address},
        {"port", c.request.port},
        {"context", QJsonObject{{"tunnelAddresses", QJsonArray::fromStringList(c.context.tunnelAddresses)},
                                {"tunnelInterfaces", QJsonArray::fromStringList(c.context.tunnelInterfaces)},
                                {"vpnServers", QJsonArray::fromStringList(c.context.vpnServers)},
                                {"routerAddress", c.context.routerAddress},
                                {"routerPorts", ports}}},
        {"answers", answers},
        {"connects", connects}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

inline bool loadAddressCheckCase(const QString &path, AddressCheckCase &c)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Text that is not JSON, or whose top level is not an object, gives an empty object here, and
    // a file holding just an empty object is refused the same way.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    if (root.isEmpty())
        return false;
    c.request.address = root[QLatin1String("address")].toString();
    // A recording without a port reads as -1 rather than 0.
    c.request.port = root[QLatin1String("port")].toInt(-1);
    const QJsonObject context = root[QLatin1String("context")].toObject();
    c.context.tunnelAddresses = listFromJson(context[QLatin1String("tunnelAddresses")]);
    c.context.tunnelInterfaces = listFromJson(context[QLatin1String("tunnelInterfaces")]);
    c.context.vpnServers = listFromJson(context[QLatin1String("vpnServers")]);
    c.context.routerAddress = context[QLatin1String("routerAddress")].toString();
    // routerPorts here and connects below are appended to, so c should come in empty; a value
    // outside 0..65535 wraps in the cast to quint16.
    for (const QJsonValue &port : context[QLatin1String("routerPorts")].toArray())
        c.context.routerPorts << static_cast<quint16>(port.toInt());
    const QJsonObject answers = root[QLatin1String("answers")].toObject();
    c.answers.route = answerFromJson(answers[QLatin1String("route")]);
    c.answers.links = answerFromJson(answers[QLatin1String("links")]);
    c.answers.addresses = answerFromJson(answers[QLatin1String("addresses")]);
    c.answers.routes = answerFromJson(answers[QLatin1String("routes")]);
    c.answers.sockets4 = answerFromJson(answers[QLatin1String("sockets4")]);
    c.answers.sockets6 = answerFromJson(answers[QLatin1String("sockets6")]);
    c.answers.neighbour = answerFromJson(answers[QLatin1String("neighbour")]);
    c.answers.neighbourAfter = answerFromJson(answers[QLatin1String("neighbourAfter")]);
    for (const QJsonValue &v : root[QLatin1String("connects")].toArray())
        c.connects.append({static_cast<quint16>(v[QLatin1String("port")].toInt()),
                           static_cast<client::TConnectAttempt::Outcome>(v[QLatin1String("outcome")].toInt()),
                           static_cast<qint64>(v[QLatin1String("elapsedMs")].toDouble()),
                           v[QLatin1String("errorText")].toString()});
    return true;
}

} // namespace quarvo::test
