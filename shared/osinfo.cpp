/*
 * Builds one record describing the running operating system and answers every identification
 * question from it. QuerySystem fills the record once from uname and the first os-release file it
 * can open, and Record caches that result in a function-local static. SetRecord installs an
 * override that takes precedence until ResetToSystem clears it. ProductCode, the product-type code
 * and the suite mask feed the table lookups that produce the product, edition and service-pack
 * texts, which OsDescription joins. The registry is consulted only when an NT-family record lacks
 * extended info, or when checking for the NT 4 fix. Failures to open the store go to the error
 * reporter, if one is set.
 */
#include "shared/osinfo.h"

#include "platform/registry.h"

#include <sys/utsname.h>

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <optional>
#include <stdexcept>

namespace quarvo {

namespace {

// Function-local static, so the override exists before any caller needs it and is shared by every
// TOSInfo operation; it is empty until SetRecord is called.
std::optional<OsVersionRecord> &overrideRecord()
{
    static std::optional<OsVersionRecord> record;
    return record;
}

// Shared error callback; it stays empty unless SetErrorReporter installs one.
std::function<void(const QString &)> &errorReporter()
{
    static std::function<void(const QString &)> reporter;
    return reporter;
}

// Passes the message only when a reporter is set, so a caller that never set one gets no report
// and no failure.
void reportError(const QString &text)
{
    if (errorReporter())
        errorReporter()(text);
}

// The store cannot be used at all (its file exists but cannot be read): the stand-in of a registry
// object that cannot be created.
bool machineStoreBroken()
{
    // Asks the profile file at the local-machine store path whether it is unreadable; both
    // registry-using operations check this before they create a RegistryKey.
    return ProfileFile(RegistryKey::storePath(Hive::LocalMachine)).unreadable();
}

} // namespace

// platformId stays 0, so PlatformIs9x and PlatformIsNT are false for the record built here and
// every table lookup falls through to its "other" branch.
OsVersionRecord TOSInfo::QuerySystem()
{
    OsVersionRecord r;
    r.platformId = 0; // neither 9x nor NT
    // Zero-initialised, so if uname fails the release and machine strings are empty and the
    // version numbers stay 0.
    struct utsname u {};
    if (uname(&u) == 0) {
        // Takes the leading digits of the kernel release, for example "6.1.0-27-amd64" gives major
        // 6, minor 1, build 0; a release like "5.15-rc1" has no third group, so captured(3) is
        // empty and toInt yields 0.
        static const QRegularExpression numbers(QStringLiteral("^(\\d+)\\.(\\d+)(?:\\.(\\d+))?"));
        const auto m = numbers.match(QString::fromLatin1(u.release));
        if (m.hasMatch()) {
            r.major = m.captured(1).toInt();
            r.minor = m.captured(2).toInt();
            r.build = m.captured(3).toInt();
        }
    }
    // No extended query on this platform; the values stay 0.
    r.extendedInfoAvailable = false;
    // With the query marked absent, RunsUnderWow64 returns false without looking at wow64 or
    // wow64QueryFails.
    r.wow64QueryAvailable = false;
    QByteArray osRelease;
    // Stops at the first file that opens, so /usr/lib/os-release is read only when /etc/os-release
    // cannot be opened; if neither opens, osRelease stays empty.
    for (const char *path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            // Reads at most 64 KiB; lines past that limit are not seen by LinuxDistribution.
            osRelease = file.read(64 * 1024);
            break;
        }
    }
    // Never empty: LinuxDistribution falls back to "Linux", so ProductName on this record always
    // returns the distribution.
    r.distribution = LinuxDistribution(osRelease);
    r.kernelRelease = QString::fromUtf8(u.release);
    r.machine = QString::fromUtf8(u.machine);
    return r;
}

namespace {

// One value of an os-release line: unquoted, or in double or single quotes with the shell's escapes.
QString osReleaseValue(const QString &raw)
{
    // Quotes are removed only when the trimmed value has at least two characters and starts and
    // ends with the same quote character; otherwise the trimmed text is returned as it stands, so
    // a lone quote character comes back unchanged.
    const QString text = raw.trimmed();
    if (text.size() < 2 || (text.front() != QLatin1Char('"') && text.front() != QLatin1Char('\'')) ||
        text.back() != text.front())
        return text;
    const QString inner = text.mid(1, text.size() - 2);
    // Single-quoted content is taken literally, so backslashes inside it are kept.
    if (text.front() == QLatin1Char('\''))
        return inner;
    QString out;
    // Double-quoted content drops each backslash and keeps the character after it, so a\"b becomes
    // a"b; a backslash in the last position has no successor and is kept.
    for (qsizetype i = 0; i < inner.size(); ++i) {
        if (inner[i] == QLatin1Char('\\') && i + 1 < inner.size())
            ++i;
        out += inner[i];
    }
    return out;
}

} // namespace

// Parses KEY=value lines into a hash and prefers NAME plus VERSION_ID, then PRETTY_NAME, then the
// literal "Linux".
QString LinuxDistribution(const QByteArray &osRelease)
{
    QHash<QString, QString> values;
    for (const QString &line : QString::fromUtf8(osRelease).split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        // Only the first '=' splits the line, so a value that itself contains '=' stays whole.
        const qsizetype eq = trimmed.indexOf(QLatin1Char('='));
        // Comment lines are skipped, and so are lines with no '=' or with '=' in the first
        // position (an empty key).
        if (trimmed.startsWith(QLatin1Char('#')) || eq <= 0)
            continue;
        // QHash::insert replaces an existing key, so when a key repeats the last line wins.
        values.insert(trimmed.left(eq), osReleaseValue(trimmed.mid(eq + 1)));
    }
    const QString name = values.value(QStringLiteral("NAME"));
    if (!name.isEmpty()) {
        const QString version = values.value(QStringLiteral("VERSION_ID"));
        // With NAME "Debian GNU/Linux" and VERSION_ID "12" this gives "Debian GNU/Linux 12"; an
        // empty or absent VERSION_ID leaves just the name.
        return version.isEmpty() ? name : name + QLatin1Char(' ') + version;
    }
    const QString pretty = values.value(QStringLiteral("PRETTY_NAME"));
    return pretty.isEmpty() ? QStringLiteral("Linux") : pretty;
}

const OsVersionRecord &TOSInfo::Record()
{
    // The first call queries the system even when an override is already set, and every later call
    // reuses this same record.
    static const OsVersionRecord system = QuerySystem();
    // The override wins whenever it holds a value; after ResetToSystem the cached system record is
    // used again.
    if (overrideRecord())
        return *overrideRecord();
    return system;
}

void TOSInfo::SetRecord(const OsVersionRecord &record) { overrideRecord() = record; }
void TOSInfo::ResetToSystem() { overrideRecord().reset(); }

void TOSInfo::SetErrorReporter(std::function<void(const QString &)> reporter)
{
    errorReporter() = std::move(reporter);
}

// Every question below reads Record(), so an override set with SetRecord changes all of their
// answers at once.
bool TOSInfo::PlatformIs9x() { return Record().platformId == 1; }
bool TOSInfo::PlatformIsNT() { return Record().platformId == 2; }

int TOSInfo::ProductCode()
{
    const OsVersionRecord &r = Record();
    if (PlatformIs9x() && r.major == 4) {
        switch (r.minor) {
        case 0: return 1;
        case 10: return 2;
        case 90: return 3;
        default: return 0;
        }
    }
    if (PlatformIsNT()) {
        if (r.major == 4 && r.minor == 0)
            return 4;
        if (r.major == 5) {
            switch (r.minor) {
            case 0: return 5;
            case 1: return 6;
            case 2: return 7;
            default: return 0;
            }
        }
        if (r.major == 6) {
            switch (r.minor) {
            case 0: return 8;
            case 1: return 9;
            default: return 0;
            }
        }
    }
    return 0;
}

// Returns 1 when the store is broken, when the key cannot be opened, or when ProductType matches
// none of the three names; the names are compared without regard to case, so "winnt" also gives 2.
int TOSInfo::RegistryProductTypeCode()
{
    // Only this failure is reported; a key that merely cannot be opened returns 1 silently.
    if (machineStoreBroken()) {
        reportError(QStringLiteral("Could not open the Registry (10).\r\nYou need Administrator rights for this program!"));
        return 1;
    }
    RegistryKey key(Hive::LocalMachine);
    if (!key.openKeyReadOnly(QStringLiteral("SYSTEM\\CurrentControlSet\\Control\\ProductOptions")))
        return 1;
    const QString type = key.readString(QStringLiteral("ProductType"));
    if (type.compare(QLatin1String("WINNT"), Qt::CaseInsensitive) == 0)
        return 2;
    if (type.compare(QLatin1String("LANMANNT"), Qt::CaseInsensitive) == 0)
        return 3;
    if (type.compare(QLatin1String("SERVERNT"), Qt::CaseInsensitive) == 0)
        return 5;
    return 1;
}

// Non-NT records give 0. NT records without extended info use the registry, and the rest map
// productType 1, 2 and 3 to 2, 4 and 3, with any other value giving 1.
int TOSInfo::ProductTypeCode()
{
    if (!PlatformIsNT())
        return 0;
    const OsVersionRecord &r = Record();
    if (!r.extendedInfoAvailable)
        return RegistryProductTypeCode();
    switch (r.productType) {
    case 1: return 2;
    case 2: return 4;
    case 3: return 3;
    default: return 1;
    }
}

// Accepts 3, 4 and 5, so it covers codes from both the extended-info mapping and the registry
// mapping.
bool TOSInfo::IsServerProduct()
{
    const int t = ProductTypeCode();
    return t == 3 || t == 4 || t == 5;
}

bool TOSInfo::SuiteHas(quint16 mask) { return (Record().suiteMask & mask) != 0; }

QString TOSInfo::ProductName()
{
    const OsVersionRecord &r = Record();
    // The distribution replaces the table name only on records that belong to neither family; a
    // non-Windows record with an empty distribution gets OsNames[0].
    if (!PlatformIs9x() && !PlatformIsNT() && !r.distribution.isEmpty())
        return r.distribution;
    return QString::fromLatin1(OsNames[ProductCode()]);
}

// For records outside both families the kernel release stands in the edition position; 9x records
// get an empty edition.
QString TOSInfo::EditionText()
{
    if (!PlatformIsNT())
        return PlatformIs9x() ? QString() : Record().kernelRelease;
    const OsVersionRecord &r = Record();
    if (!r.extendedInfoAvailable) {
        QString text;
        switch (RegistryProductTypeCode()) {
        case 2: text = QStringLiteral("WorkStation"); break;
        case 3: text = QStringLiteral("Server"); break;
        case 5: text = QStringLiteral("Advanced Server"); break;
        default: break;
        }
        // The version is appended only to a recognised type, for example registry code 3 on NT 4.0
        // gives "Server 4.0"; an unrecognised code yields an empty string.
        if (!text.isEmpty())
            text += QStringLiteral(" %1.%2").arg(r.major).arg(r.minor);
        return text;
    }
    const int product = ProductCode();
    // Server editions are chosen by suite bits in a fixed order, so a record carrying both 128 and
    // 2 on product 5 or 7 reports the 128 text.
    if (IsServerProduct()) {
        switch (product) {
        case 4:
            return SuiteHas(2) ? QStringLiteral("Server 4.0, Enterprise Edition") : QStringLiteral("Server 4.0");
        case 5:
            if (SuiteHas(128))
                return QStringLiteral("Datacenter Server");
            return SuiteHas(2) ? QStringLiteral("Advanced Server") : QStringLiteral("Standard Edition");
        case 7:
            if (SuiteHas(128))
                return QStringLiteral("DataCenter Edition");
            if (SuiteHas(2))
                return QStringLiteral("Enterprise Edition");
            return SuiteHas(1024) ? QStringLiteral("Web Edition") : QStringLiteral("Standard Edition");
        default: return QString();
        }
    }
    switch (product) {
    case 4: return QStringLiteral("Workstation 4.0");
    case 5: return QStringLiteral("Professional");
    case 6:
        // Media Center is tested before Tablet PC, so a record with both flags reports Media
        // Center Edition.
        if (IsMediaCenter())
            return QStringLiteral("Media Center Edition");
        if (IsTabletPC())
            return QStringLiteral("Tablet PC Edition");
        return SuiteHas(512) ? QStringLiteral("Home Edition") : QStringLiteral("Professional");
    default: return QString();
    }
}

// Needs product 4 and a service pack string equal to "Service Pack 6" apart from case; only then
// does it check the store and look for the hotfix key.
bool TOSInfo::HasNt4Sp6aFix()
{
    if (ProductCode() != 4 ||
        Record().csdVersion.compare(QLatin1String("Service Pack 6"), Qt::CaseInsensitive) != 0)
        return false;
    if (machineStoreBroken()) {
        reportError(QStringLiteral("Could not open the Registry (11).\r\nYou need Administrator rights for this program!"));
        return false;
    }
    return RegistryKey(Hive::LocalMachine)
        .keyExists(QStringLiteral("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009"));
}

QString TOSInfo::ServicePackText()
{
    const OsVersionRecord &r = Record();
    if (PlatformIs9x()) {
        if (r.csdVersion.isEmpty())
            return QString();
        // Only the first character of the service pack string matters, upper-cased, so "b" and "B"
        // both give OSR2 on product 1.
        const QChar first = r.csdVersion.front().toUpper();
        switch (ProductCode()) {
        case 1: return (first == QLatin1Char('B') || first == QLatin1Char('C')) ? QStringLiteral("OSR2") : QString();
        case 2: return first == QLatin1Char('A') ? QStringLiteral("SE") : QString();
        default: return QString();
        }
    }
    if (PlatformIsNT())
        return HasNt4Sp6aFix() ? QStringLiteral("Service Pack 6a") : r.csdVersion;
    // Records outside both families put the uname machine string in the service-pack position.
    return r.machine;
}

int TOSInfo::BuildNumber() { return Record().build; }
int TOSInfo::ServicePackMajor() { return Record().servicePackMajor; }
int TOSInfo::ServicePackMinor() { return Record().servicePackMinor; }

// A record with wow64QueryAvailable false never throws, even when wow64QueryFails is set.
bool TOSInfo::RunsUnderWow64()
{
    const OsVersionRecord &r = Record();
    if (!r.wow64QueryAvailable)
        return false;
    if (r.wow64QueryFails)
        throw std::runtime_error("Bad process handle");
    return r.wow64;
}

bool TOSInfo::IsMediaCenter() { return Record().mediaCenter; }
bool TOSInfo::IsTabletPC() { return Record().tabletPc; }

// The blanks are always inserted, so an empty middle part leaves two adjacent spaces.
QString OsDescription()
{
    return TOSInfo::ProductName() + QLatin1Char(' ') + TOSInfo::EditionText() + QLatin1Char(' ') +
           TOSInfo::ServicePackText();
}

} // namespace quarvo
