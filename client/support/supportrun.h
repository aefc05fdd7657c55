#pragma once

// Making a support report from the program: what every report holds (versions, settings and stores, the
// client's log, the service's answers, the kernel's tables, the changes since connect), the running
// client's state when there is one, and the address checks of the VPN server and the machine.

#include "client/support/supportreport.h"

#include <functional>
#include <memory>

namespace quarvo::client::support {

// The address check for a report (the report's input holds the running client's state, or none from the
// command line): the program's own check on the input's state and settings, unless a factory was set
// (tests).
using TAddressCheckFactory = std::function<std::unique_ptr<IAddressCheck>(const TSupportReportInput &)>;
void SetAddressCheckFactory(TAddressCheckFactory factory);
std::unique_ptr<IAddressCheck> MakeAddressCheck(const TSupportReportInput &input);

// The parts every report holds, for the running program (its settings record and list, its log file).
TSupportReportInput BasicReportInput(const QString &madeBy, const QString &webEngineVersion,
                                     const tGlobal &settings, const tServer *servers, int serverCount);

// The addresses worth checking: the VPN server (with the VPN port) and, while a machine is connected,
// the machine and its router.
QList<TAddressCheckRequest> ReachRequests(const TSupportReportInput &input);

// The time the report gives all its address checks together.
constexpr int AddressCheckLimitMs = 15000;

// Runs the checks one after the other within `limitMs` in all (the event loop keeps running); `note`
// says what was left out.
QList<TAddressCheckResult> RunAddressChecks(IAddressCheck &check, const QList<TAddressCheckRequest> &requests,
                                            int limitMs, QString *note);

// Asks the service, runs the address checks and writes the report.
bool MakeSupportReport(const QString &path, TSupportReportInput input, QString *error);

// "--support-report <file>": loads the settings, writes the report without a window. Returns the exit
// code; the message goes to standard error (or standard output on success).
int RunSupportReportCommand(const QStringList &arguments, const QString &webEngineVersion);

} // namespace quarvo::client::support
