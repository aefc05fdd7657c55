#pragma once

// "Why can't I reach this address?": for one address (and optionally a TCP port) the route the kernel would
// use, whether it goes through the tunnel, which other routes or local networks hold the address (and what
// the route guard says of it), the interface's state, the neighbour entry of the next hop, the TCP sockets
// that already go there, and one bounded TCP connect. Everything is read from the kernel through
// platform/ (netlink, no child processes) into raw answers first; the verdict is judged from those alone,
// so that recorded answers give the same sentences in tests.

#include "client/core/addresscheckif.h"
#include "client/core/mainstate.h"
#include "client/core/settings.h"
#include "platform/netlink.h"

#include <QObject>
#include <functional>

namespace quarvo::client {

// What the check needs to know of the client: the tunnel and the machine.
struct TAddressCheckContext
{
    QStringList tunnelAddresses;  // the tunnel's own address(es); the interfaces holding them are the tunnel
    QStringList tunnelInterfaces; // tunnel interface names, when known by name
    QStringList vpnServers;       // the VPN server's addresses (the route guard's rule)
    QString routerAddress;        // the machine's router: its serial ports are tried when no port is given
    QList<quint16> routerPorts;

    // From the client's state: the tunnel's address, the VPN server as OpenVPN reached it and as the
    // settings name it, the machine's router and the serial ports of its virtual ports. The router is the
    // device the virtual ports connect to (`deviceAddress`) when known, else the machine's host route.
    static TAddressCheckContext FromState(const MainState &state, const tGlobal &settings,
                                          const QString &deviceAddress = {});
};

// One answer of the kernel as received: the request's errno (0 on success) and the bytes.
struct TKernelAnswer
{
    int error = 0;
    QByteArray bytes;
};

// Everything a check reads from the kernel.
struct TAddressCheckAnswers
{
    TKernelAnswer route; // the route look-up for the address
    TKernelAnswer links, addresses, routes;
    TKernelAnswer sockets4, sockets6; // TCP sockets, every state
    TKernelAnswer neighbour;          // of the next hop, before the connects; empty when not asked
    TKernelAnswer neighbourAfter;     // the same after the connects (address resolution had its chance)
};

// Where the answers come from.
class IAddressKernel
{
public:
    virtual ~IAddressKernel() = default;
    virtual TKernelAnswer Route(const netlink::IpAddress &destination) = 0;
    virtual TKernelAnswer Dump(netlink::Table table) = 0;
    virtual TKernelAnswer Sockets(int family) = 0; // TCP
    virtual TKernelAnswer Neighbour(const netlink::IpAddress &address, int interfaceIndex) = 0;
};

// The kernel of the calling thread's network namespace.
class TKernelLookups : public IAddressKernel
{
public:
    TKernelAnswer Route(const netlink::IpAddress &destination) override;
    TKernelAnswer Dump(netlink::Table table) override;
    TKernelAnswer Sockets(int family) override;
    TKernelAnswer Neighbour(const netlink::IpAddress &address, int interfaceIndex) override;
};

// The address of a text; family 0 when it is none.
netlink::IpAddress ParseCheckAddress(const QString &text);

// The next hop of a route answer (its gateway, else the destination) and its interface; family 0 when
// the answer holds no route that goes out of an interface with address resolution.
struct TNextHop
{
    netlink::IpAddress address;
    int interfaceIndex = 0;
};
TNextHop NextHopOf(const TAddressCheckAnswers &answers, const netlink::IpAddress &destination);

// The ports a check tries: the asked one, else the router's serial ports when the address is the router's,
// leaving out a serial port this computer already has a connection to (the virtual port's link: a second
// connection could take the port from it).
QList<quint16> PortsToTry(const TAddressCheckRequest &request, const TAddressCheckContext &context,
                          const TAddressCheckAnswers &answers = {});

// The verdict and the facts behind it.
TAddressCheckResult JudgeAddress(const TAddressCheckRequest &request, const TAddressCheckContext &context,
                                 const TAddressCheckAnswers &answers, const QList<TConnectAttempt> &connects);

class TAddressCheck : public QObject, public IAddressCheck
{
    Q_OBJECT
public:
    explicit TAddressCheck(std::function<TAddressCheckContext()> context, QObject *parent = nullptr);
    ~TAddressCheck() override;

    // Look-ups through another kernel (tests); the check does not own it.
    void setKernel(IAddressKernel *kernel) { m_kernel = kernel ? kernel : &m_ownKernel; }
    // The time limit of each connect (5 s by default).
    void setConnectTimeout(int ms) { m_connectTimeout = ms; }

    // The look-ups, then the connects (in parallel, each bounded), then the next hop's neighbour entry
    // again; `done` gets the result. Several checks may run at once.
    void Start(const TAddressCheckRequest &request,
               std::function<void(const TAddressCheckResult &)> done) override;
    // The look-ups alone, at once and without a connect (the support report).
    TAddressCheckResult Inspect(const TAddressCheckRequest &request);

    // The kernel's answers of the last check that finished (recording test data).
    const TAddressCheckAnswers &LastAnswers() const { return m_lastAnswers; }

private:
    class Run;
    TAddressCheckAnswers lookUp(const netlink::IpAddress &address);

    std::function<TAddressCheckContext()> m_context;
    TKernelLookups m_ownKernel;
    IAddressKernel *m_kernel = &m_ownKernel;
    int m_connectTimeout = 5000;
    TAddressCheckAnswers m_lastAnswers;
};

} // namespace quarvo::client
