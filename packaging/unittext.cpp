// Prints the systemd unit that the service's INSTALL writes, for a service name, executable path and the
// folder the service's log lives in, so that the installed unit file and INSTALL's come from the same text.
// Usage: quarvo_unittext <service name> <executable path> <log folder>
#include "platform/servicecontrol.h"

#include <QString>
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: quarvo_unittext <service name> <executable path> <log folder>\n");
        return 2;
    }
    const QString name = QString::fromLocal8Bit(argv[1]);
    const QString executable = QString::fromLocal8Bit(argv[2]);
    const QString logFolder = QString::fromLocal8Bit(argv[3]);
    const QByteArray unit = quarvo::servicecontrol::unitText(name, executable, logFolder).toUtf8();
    const bool written = std::fwrite(unit.constData(), 1, size_t(unit.size()), stdout) == size_t(unit.size());
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
