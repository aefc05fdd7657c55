/*
 * Runs the router simulator script under python3 on ports the system picks, and learns those ports
 * from its merged output. start() keeps polling that output until both serial channels report a
 * TCP port or the process exits; stop() ends the process.
 */
#include "tests/client/vcom/vcomtestkit.h"

#include <QRegularExpression>
#include <QStandardPaths>

namespace quarvo::test {

bool RouterSim::start(const QString &logPath, const QStringList &extra, const QString &bind)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        return false;
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(python,
                    QStringList{script(), QStringLiteral("--bind"), bind, QStringLiteral("--tcp-ports"),
                                QStringLiteral("0,0"), QStringLiteral("--udp-ports"), QStringLiteral("0,0"),
                                QStringLiteral("--log"), logPath} +
                        extra);
    const QRegularExpression line(QStringLiteral("serial (\\d): tcp \\S+ port (\\d+), udp port (\\d+)"));
    waitFor(
        [&] {
            // The whole output so far is matched again on each poll, so a line split across two
            // reads is still found, and repeated matches rewrite the same values.
            m_out += m_process.readAll();
            auto it = line.globalMatch(QString::fromUtf8(m_out));
            while (it.hasNext()) {
                const auto m = it.next();
                // "serial 1" goes to index 0 and "serial 2" to index 1.
                const int i = m.captured(1).toInt() - 1;
                m_tcp[i] = m.captured(2).toUShort();
                m_udp[i] = m.captured(3).toUShort();
            }
            // Stop waiting early if the script exited, for example on bad arguments.
            return (m_tcp[0] && m_tcp[1]) || m_process.state() == QProcess::NotRunning;
        },
        10s);
    return m_tcp[0] && m_tcp[1];
}

void RouterSim::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // Ask the process to terminate first; kill it only if it is still running after 5 s.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

} // namespace quarvo::test
