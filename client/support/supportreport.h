#pragma once

// The support report: one zip file with what support needs to see why a connection or machine cannot be
// reached, secrets removed. An index text comes first; then versions, the client's state, the settings
// file and the registry stand-in's stores, the ends of both logs, the ten network tables as the network
// window's reports write them, the address checks and what the tunnel changed. Every part is bounded in
// size; a part that could not be read says why.

#include "client/core/addresscheckif.h"
#include "client/support/redaction.h"
#include "client/support/servicequery.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace quarvo::client {
struct MainState;
struct tGlobal;
struct tServer;
class TForm_ovpn_connector;
class TVcomPorts;
class TMachineRoutes;
namespace netinfo {
class INetTables;
class TTunnelChanges;
} // namespace netinfo
} // namespace quarvo::client

namespace quarvo::client::support {

// What the report is made of. Parts left empty are said to be missing (the command line has no running
// client, a test leaves out what it does not look at).
struct TSupportReportInput
{
    QDateTime now;
    QString madeBy; // "the main window", "the network window", "the command line"

    // Versions
    QString clientVersion;
    QString qtVersion;
    QString webEngineVersion;
    QString osText;
    TServiceAnswers service;
    bool serviceAsked = false;

    // Settings: the record and list give the secrets to remove wherever they appear.
    const tGlobal *settings = nullptr;
    const tServer *servers = nullptr;
    int serverCount = 0;
    QString settingsFile;
    QList<QPair<QString, QString>> storeFiles; // the registry stand-in's stores: entry name, path
    QString clientLogFile;

    // The running client
    const MainState *state = nullptr;
    const TForm_ovpn_connector *link = nullptr;
    const TVcomPorts *vcom = nullptr;
    const TMachineRoutes *routes = nullptr;

    // Network
    netinfo::INetTables *tables = nullptr;
    const netinfo::TTunnelChanges *changes = nullptr;
    QList<TAddressCheckResult> reach;
    QString reachNote; // why there is no check, or what was left out
};

// The VPN port the settings choose (their "port" is an index into the VPN ports).
QString VpnPortOf(const tGlobal &settings);

class TSupportReport
{
public:
    static constexpr qint64 LogTailBytes = 256 * 1024;    // of each log
    static constexpr qint64 FileLimitBytes = 1024 * 1024; // settings and stores
    static constexpr qint64 EntryLimitBytes = 4 * 1024 * 1024;
    static constexpr int TraceLines = 400;

    using Entry = QPair<QString, QByteArray>;

    // The entries in their order (the index first), secrets removed.
    static QList<Entry> Entries(const TSupportReportInput &input);
    // Writes the archive (replacing the file only once it is complete); false with the reason in `error`.
    static bool Write(const QString &path, const TSupportReportInput &input, QString *error);

    // The redactor for the input: the rules, plus the settings' own passwords and keys.
    static TRedactor RedactorFor(const TSupportReportInput &input);
    // The last `limit` bytes of a file, from its first whole line on; `error` says why it could not be read.
    static QByteArray FileTail(const QString &path, qint64 limit, QString *error);
    // The report file for a name chosen in a dialog: ".zip" appended when the name has no extension.
    static QString ReportFileName(const QString &chosen);
    static QString DefaultFileName(const QDateTime &when);
};

} // namespace quarvo::client::support
