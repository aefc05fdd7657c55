#pragma once

#include <QString>
#include <array>
#include <functional>

namespace quarvo {

// What the system reports about itself at program start. On Linux the platform is neither of the two
// Windows families: the text names the distribution, the kernel release and the machine in the places of
// product, edition and service pack. Tests supply Windows records to check the tables.
struct OsVersionRecord
{
    int platformId = 0; // 1: 9x family, 2: NT family, anything else: other
    int major = 0;
    int minor = 0;
    int build = 0;
    QString csdVersion;
    bool extendedInfoAvailable = false;
    quint16 servicePackMajor = 0;
    quint16 servicePackMinor = 0;
    quint16 suiteMask = 0;
    quint8 productType = 0;
    bool mediaCenter = false;
    bool tabletPc = false;
    bool wow64QueryAvailable = false; // the 32-on-64 query exists on this system
    bool wow64 = false;               // its answer
    bool wow64QueryFails = false;     // the query exists but fails
    // Linux: the distribution and its version (os-release), the kernel release and the machine (uname).
    QString distribution;
    QString kernelRelease;
    QString machine;
};

// The distribution and its version as an os-release file names them ("Debian GNU/Linux 12"): NAME and
// VERSION_ID, else PRETTY_NAME; "Linux" when the file names neither.
QString LinuxDistribution(const QByteArray &osRelease);

// Identification of the operating system; class-level operations only, no instances.
class TOSInfo
{
public:
    TOSInfo() = delete;

    static inline const std::array<const char *, 10> OsNames = {
        "osUnknown", "Win95", "Win98", "WinMe", "WinNT4", "Win2000", "WinXP", "WinServer2003", "WinVista", "Win7"};

    // The record of the running system (read once).
    static OsVersionRecord QuerySystem();
    // Replaces the record the operations use; tests and nothing else call this.
    static void SetRecord(const OsVersionRecord &record);
    static void ResetToSystem();
    static const OsVersionRecord &Record();

    // Called with the message when a registry object cannot be created (the client passes ShowError; the
    // service leaves it unset and reports nothing).
    static void SetErrorReporter(std::function<void(const QString &)> reporter);

    static bool PlatformIs9x();
    static bool PlatformIsNT();
    static int ProductCode();
    // OsNames[ProductCode]; on Linux the distribution.
    static QString ProductName();
    static int ProductTypeCode();
    static int RegistryProductTypeCode();
    static bool IsServerProduct();
    static bool SuiteHas(quint16 mask);
    static QString EditionText();
    static QString ServicePackText();
    static bool HasNt4Sp6aFix();
    static int BuildNumber();
    static int ServicePackMajor();
    static int ServicePackMinor();
    // Throws std::runtime_error("Bad process handle") when the query exists but fails.
    static bool RunsUnderWow64();
    static bool IsMediaCenter();
    static bool IsTabletPC();
};

// ProductName + " " + EditionText + " " + ServicePackText; empty parts keep their blanks. On Linux, for
// example "Debian GNU/Linux 12 6.1.0-27-amd64 x86_64".
QString OsDescription();

} // namespace quarvo
