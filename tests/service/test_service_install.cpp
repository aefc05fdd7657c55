// The Quarvoserv program's INSTALL and UNINSTALL runs under a temporary root (systemd is not asked there).
#include "platform/peercred.h"
#include "platform/registry.h"
#include "platform/servicecontrol.h"
#include "tests/support/servicetestkit.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

using namespace quarvo;
using namespace quarvo::test;

namespace {

// Stays at exit code -1 with empty output when the run did not end within 20 seconds, so a hanging
// program fails every exit-code check below.
struct RunResult
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Waits up to 20 seconds for the program; on timeout it kills it, gives it one more second to end
// and returns the default result. Both outputs are read only after the process has ended.
RunResult run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    RunResult r;
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(1000);
        return r;
    }
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Each test gets its own ScopedRoot and a fresh folder holding a copy of the program. Members are
// built in declaration order, so the root is in place before the folder and is torn down after it.
class InstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prog.isValid());
        program = copyProgram("Quarvoserv");
    }
    // Copies the built program under any file name. The tests vary that name to check which
    // service names are accepted. A failed copy is only an EXPECT, so the path is still returned
    // and the later run fails.
    QString copyProgram(const QString &name)
    {
        const QString target = prog.path() + "/" + name;
        EXPECT_TRUE(QFile::copy(qEnvironmentVariable("QUARVO_BIN_DIR") + "/Quarvoserv", target));
        return target;
    }
    // Gives "<missing>" when the service's registry key cannot be opened, so one comparison covers
    // both an entry that is there and one that is gone.
    QString imagePath(const QString &name)
    {
        RegistryKey reg(Hive::LocalMachine);
        if (!reg.openKeyReadOnly(servicecontrol::serviceRegistryKey(name)))
            return "<missing>";
        return reg.readString("ImagePath");
    }

    ScopedRoot root;
    QTemporaryDir prog;
    QString program;
};

TEST_F(InstallTest, InstallWritesUnitAndEntryUninstallRemovesThem)
{
    const RunResult install = run(program, {"/install"});
    EXPECT_EQ(install.exitCode, 0) << install.err.toStdString();
    EXPECT_TRUE(install.out.startsWith("Service Quarvoserv installed")) << install.out.toStdString();
    const QString unitPath = root("/etc/systemd/system/Quarvoserv.service");
    EXPECT_EQ(servicecontrol::unitFilePath("Quarvoserv"), unitPath);
    const QByteArray unit = readFile(unitPath);
    EXPECT_TRUE(unit.contains("ExecStart=\"" + QFile::encodeName(program) + "\"\n")) << unit.toStdString();
    EXPECT_TRUE(unit.contains("WantedBy=multi-user.target"));
    // Its log beside the program: that folder is the one the sandbox lets it write.
    EXPECT_TRUE(unit.contains("\nReadWritePaths=\"" + QFile::encodeName(prog.path()) + "\" -/run/quarvo\n"))
        << unit.toStdString();
    EXPECT_EQ(imagePath("Quarvoserv"), program);

    // The mixed case and the dash prefix here, together with "-INSTALL -silent" below, show that
    // arguments are accepted with either prefix and in any case. A silent run writes nothing to
    // standard output.
    const RunResult uninstall = run(program, {"-UnInstall", "/SILENT"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.err.toStdString();
    EXPECT_EQ(uninstall.out, "");
    EXPECT_FALSE(QFile::exists(unitPath));
    EXPECT_EQ(imagePath("Quarvoserv"), "<missing>");
    // The uninstall run ran the stop steps without a log file of its own.
    EXPECT_FALSE(QFile::exists(prog.path() + "/vpnservicelog.txt"));
}

TEST_F(InstallTest, SilentInstallPrintsNothing)
{
    const RunResult install = run(program, {"-INSTALL", "-silent"});
    EXPECT_EQ(install.exitCode, 0);
    EXPECT_EQ(install.out, "");
    EXPECT_EQ(imagePath("Quarvoserv"), program);
}

TEST_F(InstallTest, BadNamesAndArgumentsAreRefused)
{
    // A name starting with a digit and a name with a hyphen are both refused with exit code 1, and
    // no unit file is left behind.
    for (const QString name : {"1Quarvoserv", "Quarvo-serv"}) {
        const RunResult r = run(copyProgram(name), {"/install"});
        EXPECT_EQ(r.exitCode, 1) << name.toStdString();
        EXPECT_TRUE(r.err.contains("is not a valid service name")) << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(servicecontrol::unitFilePath(name)));
    }
    // A misspelled argument ends with exit code 2, which tells it apart from the bad-name failure
    // (1).
    const RunResult r = run(program, {"/instal"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains("Unknown argument '/instal'"));
    EXPECT_FALSE(QFile::exists(servicecontrol::unitFilePath("Quarvoserv")));
}

TEST(ServiceControl, UnitTextQuotesThePathsAndRaisesTheDescriptorLimit)
{
    // The worked case is a path with a space, a percent sign and a double quote. In the expected
    // ExecStart line the whole path is in double quotes, % becomes %% and the quote becomes \".
    const QString unit = servicecontrol::unitText("Q", "/opt/my dir/100%\"x", "/opt/my dir");
    EXPECT_TRUE(unit.contains("ExecStart=\"/opt/my dir/100%%\\\"x\"\n"));
    // Takes only the text between [Service] and [Install], so LimitNOFILE and ReadWritePaths must
    // appear in the service section itself.
    const QString service = unit.section("[Service]", 1).section("[Install]", 0, 0);
    EXPECT_TRUE(service.contains("\nLimitNOFILE=16384\n"));
    // The log folder is the one writable folder besides the runtime folder (which may not exist yet).
    EXPECT_TRUE(service.contains("\nReadWritePaths=\"/opt/my dir\" -/run/quarvo\n")) << service.toStdString();
}

TEST(ServiceControl, TheLogFolderIsWhereALinkedLogReallyLives)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // For a plain file that does not exist, the folder is simply the file's own folder.
    EXPECT_EQ(servicecontrol::logFolderOf(dir.path() + "/log.txt"), dir.path());
    // A link to a log that does not exist yet, as the package installs it.
    ASSERT_TRUE(QFile::link("/var/log/somewhere/log.txt", dir.path() + "/linked.txt"));
    // A link's folder is the folder of its target, even though the target does not exist.
    EXPECT_EQ(servicecontrol::logFolderOf(dir.path() + "/linked.txt"), "/var/log/somewhere");
}

TEST(ServiceControl, PidFileNamesOnlyALivingProcess)
{
    ScopedRoot root;
    EXPECT_EQ(servicecontrol::pidFilePath("Quarvoserv"), root("/run/quarvo/Quarvoserv.pid"));
    // With no pid file yet, running reports 0.
    EXPECT_EQ(servicecontrol::runningPid("Quarvoserv"), 0);
    ASSERT_TRUE(servicecontrol::writePidFile("Quarvoserv", QCoreApplication::applicationPid()));
    EXPECT_EQ(servicecontrol::runningPid("Quarvoserv"), QCoreApplication::applicationPid());
    // A finished process's pid is stale.
    QProcess p;
    p.start("true");
    ASSERT_TRUE(p.waitForStarted(5000));
    // QProcess reports pid 0 once the process has ended, so the pid is taken while it still runs.
    const qint64 gone = p.processId();
    ASSERT_TRUE(p.waitForFinished(5000));
    ASSERT_TRUE(servicecontrol::writePidFile("Quarvoserv", gone));
    EXPECT_EQ(servicecontrol::runningPid("Quarvoserv"), 0);
    // A pid file whose content is not a number also reports 0.
    ASSERT_TRUE(writeFile(servicecontrol::pidFilePath("Quarvoserv"), "garbage\n"));
    EXPECT_EQ(servicecontrol::runningPid("Quarvoserv"), 0);
    EXPECT_TRUE(servicecontrol::removePidFile("Quarvoserv"));
    EXPECT_FALSE(QFile::exists(servicecontrol::pidFilePath("Quarvoserv")));
}

} // namespace

namespace {

TEST(PeerCredentials, BothSourcesFindTheOwnerOfALoopbackConnection)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(3000));
    // The local endpoint is the client's end and the remote one is the server's port. Both
    // addresses come from toIPv4Address in host byte order.
    const peercred::Endpoint local{QHostAddress(QHostAddress::LocalHost).toIPv4Address(), client.localPort()};
    const peercred::Endpoint remote{QHostAddress(QHostAddress::LocalHost).toIPv4Address(),
                                    server.serverPort()};
    EXPECT_EQ(peercred::tcpSocketOwnerSockDiag(local, remote), geteuid());
    EXPECT_EQ(peercred::tcpSocketOwnerProcNet(local, remote), geteuid());
    // Another port pair is not this connection.
    const peercred::Endpoint elsewhere{local.address, static_cast<quint16>(local.port ^ 1)};
    EXPECT_FALSE(peercred::tcpSocketOwner(elsewhere, remote).has_value());

    // The inode names the same socket in both sources.
    const auto viaDiag = peercred::tcpSocketEntrySockDiag(local, remote);
    const auto viaProc = peercred::tcpSocketEntryProcNet(local, remote);
    ASSERT_TRUE(viaDiag && viaProc);
    EXPECT_EQ(viaDiag->inode, viaProc->inode);
    // The inode both sources agree on is found among this process's own descriptors.
    EXPECT_TRUE(peercred::processHoldsSocket(QCoreApplication::applicationPid(), viaDiag->inode));

    // The listening socket behind the server's end is found, and it is this process's.
    const auto listeners = peercred::tcpListeners(remote);
    ASSERT_EQ(listeners.size(), 1);
    EXPECT_EQ(listeners[0].uid, geteuid());
    EXPECT_TRUE(peercred::processHoldsSocket(QCoreApplication::applicationPid(), listeners[0].inode));
    // The listening socket and the connected socket are different sockets with different inodes.
    EXPECT_NE(listeners[0].inode, viaDiag->inode);
    QProcess other;
    other.start("sleep", {"30"});
    ASSERT_TRUE(other.waitForStarted(3000));
    // A process that opened no sockets does not hold the listener.
    EXPECT_FALSE(peercred::processHoldsSocket(other.processId(), listeners[0].inode));
    other.kill();
    other.waitForFinished(3000);
    EXPECT_TRUE(peercred::tcpListeners({remote.address, static_cast<quint16>(remote.port ^ 1)}).isEmpty());

    // Closed by its process, the client's end is held by nobody: it names no owner (the table says uid 0).
    ASSERT_TRUE(server.hasPendingConnections() || server.waitForNewConnection(3000));
    QTcpSocket *accepted = server.nextPendingConnection();
    ASSERT_NE(accepted, nullptr);
    client.close();
    // After close the connection is still listed in the table, but held() is false. Neither the
    // combined lookup nor the /proc/net source may then name an owner.
    const auto closedEnd = peercred::tcpSocketEntry(local, remote);
    ASSERT_TRUE(closedEnd.has_value());
    EXPECT_FALSE(closedEnd->held());
    EXPECT_FALSE(peercred::tcpSocketOwner(local, remote).has_value());
    EXPECT_FALSE(peercred::tcpSocketOwnerProcNet(local, remote).has_value());

    // Root is allowed even with an empty group. Uid 65534 is refused both with an empty group and
    // with a group that does not exist.
    EXPECT_TRUE(peercred::userAllowed(0, ""));
    EXPECT_FALSE(peercred::userAllowed(65534, ""));
    EXPECT_FALSE(peercred::userAllowed(65534, "no-such-group-qsv"));
    EXPECT_EQ(peercred::userName(0), "root");
}

} // namespace
