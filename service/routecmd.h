#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>

namespace quarvo::service {

// A route command line translated into the arguments of `ip`, or the reason it was refused.
struct RouteInvocation
{
    QStringList arguments; // for `ip`; empty when refused
    QString refusal;
    bool ok() const { return refusal.isEmpty(); }
};

// Accepted, keywords in any case, addresses dotted IPv4, masks contiguous:
//   route add <network> mask <mask> <gateway>      -> ip route add <network>/<bits> via <gateway>
//   route delete <network> mask <mask> [<gateway>] -> ip route del <network>/<bits> [via <gateway>]
//   route print                                    -> ip -4 route show
// Everything else is refused.
RouteInvocation TranslateRouteLine(const QString &line);

// Dotted IPv4 with four decimal parts 0..255, written back in plain form; empty when not one.
std::optional<QString> CanonicalIPv4(const QString &text);
// Prefix length of a contiguous mask, empty when the mask is not contiguous or not an address.
std::optional<int> MaskPrefixLength(const QString &mask);

// The route program: `ip` from the system folders.
QString DefaultRouteProgram();

// Runs one route program without a shell, collects standard output and error, and reports once: at its
// end, or when it failed to start, or when it ran past the time limit (it is killed then). It deletes
// itself after reporting.
class RouteRun : public QObject
{
    Q_OBJECT
public:
    enum class Outcome
    {
        Succeeded,
        ExitedWithError,
        FailedToStart,
        TimedOut
    };
    using Done = std::function<void(Outcome, const QByteArray &output, const QString &detail)>;

    RouteRun(const QString &program, const QStringList &arguments, int timeoutMs, Done done,
             QObject *parent = nullptr);
    ~RouteRun() override;

private:
    void finish(Outcome outcome, const QString &detail);

    QProcess m_process;
    QTimer m_timer;
    QByteArray m_output;
    Done m_done;
    bool m_finished = false;
};

} // namespace quarvo::service
