// The diagnostic queries the client's support report asks: the end of the service's log, which only the
// service may read, and the version text of the openvpn program the service is configured to start.
// Both answer "OK, <n> bytes", then exactly n bytes and an empty line; or one "FAIL, <why>" line.
#include "service/quarvoservice.h"

#include "shared/diaglog.h"

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTimer>

namespace quarvo::service {

namespace {
QByteArray framed(const QByteArray &data)
{
    return "OK, " + QByteArray::number(data.size()) + " bytes\r\n" + data + "\r\n";
}
} // namespace

void TQuarvoservice::commandLog(TTcpSrvClient *client, const QString &argument)
{
    qint64 limit = LogQueryDefaultBytes;
    if (!argument.trimmed().isEmpty()) {
        bool ok = false;
        limit = argument.trimmed().toLongLong(&ok);
        if (!ok || limit <= 0 || limit > LogQueryMaxBytes) {
            client->send("FAIL, the size must be a number from 1 to " + QByteArray::number(LogQueryMaxBytes) +
                         "\r\n");
            return;
        }
    }
    // This pass's entries, the query's own among them, belong in the answer.
    ProcessLog().writeHeldNow();
    QFile file(logFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        client->send("FAIL, cannot read the log: " + file.errorString().toUtf8() + "\r\n");
        return;
    }
    client->send(framed(ReadLogTail(file, limit)));
}

void TQuarvoservice::commandOpenvpnVersion(TTcpSrvClient *client)
{
    if (m_ovpnExePath.isEmpty()) {
        client->send("FAIL, no openvpn program is configured\r\n");
        return;
    }
    // Later lines of this client wait for the answer, so replies stay in order; the rest goes on.
    client->hold();
    QPointer<TTcpSrvClient> guard(client);
    auto *process = new QProcess(this);
    auto *limit = new QTimer(process);
    auto output = std::make_shared<QByteArray>();
    auto answered = std::make_shared<bool>(false);
    const auto answer = [guard, process, answered](const QByteArray &reply) {
        if (*answered)
            return;
        *answered = true;
        if (guard) {
            guard->send(reply);
            guard->release();
        }
        process->disconnect();
        if (process->state() == QProcess::NotRunning) {
            process->deleteLater();
        } else {
            QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
            process->kill();
        }
    };
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    connect(process, &QProcess::readyRead, this, [process, output, answer] {
        *output += process->readAll();
        if (output->size() > VersionQueryMaxBytes) {
            output->truncate(VersionQueryMaxBytes);
            answer(framed(*output));
        }
    });
    // openvpn --version ends with exit code 1: any ordinary end with output is the answer.
    connect(process, &QProcess::finished, this, [process, output, answer](int, QProcess::ExitStatus) {
        *output += process->readAll();
        output->truncate(std::min<qsizetype>(output->size(), VersionQueryMaxBytes));
        if (output->isEmpty())
            answer("FAIL, openvpn gave no version text\r\n");
        else
            answer(framed(*output));
    });
    connect(process, &QProcess::errorOccurred, this, [this, answer](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            answer("FAIL, cannot start " + m_ovpnExePath.toUtf8() + "\r\n");
    });
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this, [answer] {
        answer("FAIL, openvpn did not answer within " + QByteArray::number(VersionQueryTimeoutMs / 1000) +
               " s\r\n");
    });
    WriteLog(QStringLiteral("[StartOvpnVersion], ") + m_ovpnExePath + QStringLiteral(" --version"));
    limit->start(VersionQueryTimeoutMs);
    process->start(m_ovpnExePath, {QStringLiteral("--version")});
}

} // namespace quarvo::service
