/*
 * Runs the device configuration window: a scan fills the device rows through TFrm_Communication's
 * discovery, and the data folder's files fill the file box. Choosing a file marks the devices that
 * fit it, and Go moves to the step page. Start then runs TransferConfiguration, a state machine
 * that checks the firmware, sends the file, activates it, reboots the device and waits for it to
 * come back. All visible state lives in m_view, and each change is announced through changed().
 * m_transferring keeps scans and re-entry away from the shared socket while a transfer runs, and
 * m_cancel together with AbortWaits ends its waits early.
 */
#include "client/devconfig/configunit.h"

#include "client/core/clientpaths.h"
#include "client/core/waits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace quarvo::client {

namespace {

// Adapters with this address are left out of the list, and a stored bind address equal to it
// counts as never chosen.
const QString NoAddress = QStringLiteral("0.0.0.0");
const QString CRLF = QStringLiteral("\r\n");

// Text that is not a whole number gives 0, so "" or "x" gives 0.
int numberOrZero(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? value : 0;
}

// The text before the first "." of `rest` (all of it is left in `rest` when there is none), and what
// follows that "." stays in `rest`.
QString takeBeforeDot(QString &rest)
{
    // Without a dot, "" is returned and `rest` is left as it was. For example, "3.2.1" gives "3"
    // and leaves "2.1".
    const qsizetype dot = rest.indexOf(u'.');
    if (dot < 0)
        return {};
    const QString part = rest.left(dot);
    rest = rest.mid(dot + 1);
    return part;
}

} // namespace

// One text per row of the step list; setStep's row numbers 0 to 5 are indexes into this order.
const std::array<QString, 6> TForm_Config_Unit::StepTexts = {
    QStringLiteral("checking firmwareversion"), QStringLiteral("transfer configuration file"),
    QStringLiteral("activate configuration"),   QStringLiteral("reboot device"),
    QStringLiteral("wait for device"),          QStringLiteral("finished")};

TForm_Config_Unit::TForm_Config_Unit(tGlobal &settings, TFrm_Communication &communication,
                                     ConfigUnitQuestions questions, QObject *parent)
    : QObject(parent), m_settings(settings), m_comm(communication), m_questions(std::move(questions))
{
    // The callback is moved out of m_questions and set again through setNetworkInterfaces, so an
    // empty one is replaced by the system adapter list.
    setNetworkInterfaces(std::move(m_questions.GetNetworkInterfaces));
    if (!m_questions.DataFolder)
        m_questions.DataFolder = [] { return client::DataFolder(); };
    // Both scan timers are single-shot: scanTick restarts the tick timer itself, which lets it
    // switch to the end pause after the last tick.
    m_scanTimer.setSingleShot(true);
    m_scanEndTimer.setSingleShot(true);
    connect(&m_scanTimer, &QTimer::timeout, this, &TForm_Config_Unit::scanTick);
    connect(&m_scanEndTimer, &QTimer::timeout, this, &TForm_Config_Unit::EndScan);
    connect(&m_transferTimer, &QTimer::timeout, this, [this] {
        // The activity bar counts up while a transfer runs and goes back to 0 when the next value
        // would reach ProgressMaximum, so it shows 0 to ProgressMaximum - 1.
        m_view.progress2 = m_view.progress2 + 1 >= ProgressMaximum ? 0 : m_view.progress2 + 1;
        changed();
    });
}

void TForm_Config_Unit::setNetworkInterfaces(std::function<bool(tNetworkInterfaceList &)> source)
{
    m_questions.GetNetworkInterfaces =
        source ? std::move(source) : [](tNetworkInterfaceList &list) { return GetNetworkInterfaces(list); };
}

// ---- firmware and file names ----

// The version is the text after "Version " up to the blank before "--": major.minor.patch, each 0 when it
// is not a number. A text without both marks (no answer, or an unknown form) gives 0.
int TForm_Config_Unit::FirmwareNumber(const QString &firmwareText)
{
    // For "Version 3.2.1 --": b = 0 and a = 14, so length = 14 - 0 - 9 = 5 and mid(8, 5) gives
    // "3.2.1". That yields 3, 2 and 1, and 3*100 + 2*10 + 1 = 321.
    const qsizetype a = firmwareText.indexOf(QLatin1String("--"));
    const qsizetype b = firmwareText.indexOf(QLatin1String("Version "));
    if (a < 0 || b < 0)
        return 0;
    // The 9 covers the 8 characters of "Version " and the blank before "--"; a "--" that comes
    // before the version leaves nothing to read.
    const qsizetype length = a - b - 9;
    if (length <= 0)
        return 0;
    QString rest = firmwareText.mid(b + 8, length);
    const int major = numberOrZero(takeBeforeDot(rest));
    const int minor = numberOrZero(takeBeforeDot(rest));
    const int patch = numberOrZero(rest);
    return major * 100 + minor * 10 + patch;
}

int TForm_Config_Unit::FirmwareFamily(const QString &deviceType)
{
    // The order matters: a type containing both "KRV4" and "KRV27" counts as family 2. Any type
    // that fits neither test is family 1.
    if (deviceType.contains(QLatin1String("KRV4")))
        return 2;
    if (deviceType.contains(QLatin1String("KRV27")) || deviceType.contains(QLatin1String("415-209")))
        return 3;
    return 1;
}

// Each family has its own lowest accepted number; 0, which means no answer or an unreadable reply,
// is refused by all of them. Family 1 accepts 321 but not 320.
bool TForm_Config_Unit::FirmwareAccepted(int family, int version)
{
    switch (family) {
    case 2:
        return version > 110;
    case 3:
        return version > 106;
    default:
        return version > 320;
    }
}

QString TForm_Config_Unit::FileEntry(const QString &fileName)
{
    // completeBaseName drops only the last suffix, so "KRV4.12345.Hall.A.vkf" becomes
    // "KRV4|12345|Hall|A".
    return QFileInfo(fileName).completeBaseName().replace(u'.', u'|');
}

// Type up to the first "|", serial number up to the second, unit name the rest. The file name's dots
// became "|" in the entry; those inside the unit name are dots again, so the name finds its file.
TForm_Config_Unit::FileParts TForm_Config_Unit::SplitFileEntry(const QString &entry)
{
    // "KRV4|12345|Hall|A" gives type "KRV4", serial "12345" and unit "Hall.A"; an entry with no
    // "|" gives an empty serial and unit.
    FileParts parts;
    parts.deviceType = entry.section(u'|', 0, 0);
    parts.serialNumber = entry.section(u'|', 1, 1);
    parts.unitName = entry.section(u'|', 2).replace(u'|', u'.');
    return parts;
}

// ---- entry points and window events ----

// While a transfer runs, the window is only brought up: the running transfer keeps its unit and socket.
void TForm_Config_Unit::ShowConfigUnit()
{
    if (m_transferring) {
        Q_EMIT showRequested();
        return;
    }
    // With no unit given, the scan page shows "all" as the unit to transfer.
    m_unitName.clear();
    m_serialNumber.clear();
    m_deviceType.clear();
    // The window is only shown when the scan could start, that is, when there is at least one
    // adapter and no transfer is running.
    if (StartScan())
        Q_EMIT showRequested();
}

void TForm_Config_Unit::ShowConfigUnitFor(const QString &unitName, const QString &serialNumber,
                                          const QString &deviceType)
{
    if (m_transferring) {
        Q_EMIT showRequested();
        return;
    }
    m_unitName = unitName;
    m_serialNumber = serialNumber;
    m_deviceType = deviceType;
    m_view.configDevice = unitDescription();
    changed();
    if (StartScan())
        Q_EMIT showRequested();
}

QString TForm_Config_Unit::unitDescription() const
{
    return m_unitName + QStringLiteral(", Type = ") + m_deviceType + QStringLiteral(", Serialnumber = ") +
           m_serialNumber;
}

// Each showing starts again on page 0 with a fresh file list, a fresh adapter choice and empty
// steps. Go stays off until a fitting device is chosen.
void TForm_Config_Unit::FormShow()
{
    m_visible = true;
    m_view.page = 0;
    m_view.backEnabled = true;
    m_view.goEnabled = false;
    m_view.goCaption = QStringLiteral("go >>");
    m_view.startEnabled = true;
    fillFileBox();
    SelectAdapter();
    resetSteps();
    m_view.fileBoxEnabled = true;
    changed();
}

void TForm_Config_Unit::FormHide()
{
    m_visible = false;
    Q_EMIT pageScript(QStringLiteral("clearTransparent();"));
    // Closes the socket and clears the found-device handler, so a scan that is still running adds
    // no more rows.
    m_comm.SetTelegramServer(false, m_settings.ConfigBindIP);
}

void TForm_Config_Unit::fillFileBox()
{
    // The list is sorted by name and matches both ".vkf" and ".vkfx" files; the first entry is
    // chosen, or none when the folder holds no such file.
    const QStringList files =
        QDir(m_questions.DataFolder()).entryList({QStringLiteral("*.vkf*")}, QDir::Files, QDir::Name);
    m_view.fileEntries.clear();
    for (const QString &file : files)
        m_view.fileEntries << FileEntry(file);
    m_view.fileIndex = m_view.fileEntries.isEmpty() ? -1 : 0;
}

void TForm_Config_Unit::resetSteps()
{
    m_view.steps.fill(StepPicture::None);
    changed();
}

void TForm_Config_Unit::setStep(int row, StepPicture picture)
{
    // `row` must be in 0 to 5; the index is not checked.
    m_view.steps[static_cast<size_t>(row)] = picture;
    changed();
}

bool TForm_Config_Unit::saveSettings()
{
    // Without a SaveSettings callback, saving counts as done.
    return m_questions.SaveSettings ? m_questions.SaveSettings() : true;
}

// ---- adapter ----

bool TForm_Config_Unit::SelectAdapter()
{
    // The result of the adapter query is not checked: an empty list leads to the error message
    // below.
    tNetworkInterfaceList all;
    m_questions.GetNetworkInterfaces(all);
    m_adapters.clear();
    m_view.adapterEntries.clear();
    for (const tNetworkInterface &adapter : all) {
        if (adapter.IpAddress == NoAddress)
            continue;
        m_adapters << adapter;
        m_view.adapterEntries << adapter.IpAddress + u'|' + adapter.Description;
    }
    m_view.adapterIndex = m_adapters.isEmpty() ? -1 : 0;
    changed();
    if (m_adapters.isEmpty()) {
        Q_EMIT errorMessage(
            QStringLiteral("There is no network adapater found on your computer. Please check "
                           "your network settings!"));
        return false;
    }

    // A stored address that no longer belongs to any adapter is handled like a first run, but the
    // message below differs. The two messages can never both appear, because previousMissing is
    // only set when firstTime is false.
    const bool firstTime = m_settings.ConfigBindIP.isEmpty() || m_settings.ConfigBindIP == NoAddress;
    bool previousMissing = false;
    if (!firstTime) {
        qsizetype found = -1;
        for (qsizetype i = 0; i < m_adapters.size() && found < 0; ++i)
            if (m_adapters[i].IpAddress == m_settings.ConfigBindIP)
                found = i;
        if (found >= 0)
            m_view.adapterIndex = static_cast<int>(found);
        else
            previousMissing = true;
    }
    if (firstTime || previousMissing) {
        // The first adapter that is not the loopback; when there is only the loopback, that one, so the
        // box and the setting agree.
        qsizetype pick = 0;
        for (qsizetype i = 0; i < m_adapters.size(); ++i)
            if (m_adapters[i].IpAddress != QLatin1String("127.0.0.1")) {
                pick = i;
                break;
            }
        // The choice is stored and saved at once, so the next run finds it.
        m_settings.ConfigBindIP = m_adapters[pick].IpAddress;
        saveSettings();
        m_view.adapterIndex = static_cast<int>(pick);
        changed();
    }
    if (previousMissing)
        Q_EMIT infoMessage(
            QStringLiteral("Your previous selected network adapater was not found any more. We "
                           "selected the first valid adapter now!"));
    if (firstTime)
        Q_EMIT infoMessage(
            QStringLiteral("You are using this software the first time. We selected the first valid "
                           "network adapter now!"));
    return true;
}

void TForm_Config_Unit::ChooseAdapter(int index)
{
    // Out-of-range indexes are ignored, as the box may report -1 when it is empty.
    if (index < 0 || index >= m_adapters.size())
        return;
    m_view.adapterIndex = index;
    m_settings.ConfigBindIP = m_adapters[index].IpAddress;
    saveSettings();
    changed();
}

// ---- scan ----

bool TForm_Config_Unit::StartScan()
{
    // The socket belongs to a running transfer until it has ended.
    if (m_transferring || !SelectAdapter())
        return false;
    m_view.scanEnabled = false;
    m_view.unit2Transfer = !m_unitName.isEmpty() && !m_deviceType.isEmpty() && !m_serialNumber.isEmpty()
                               ? unitDescription()
                               : QStringLiteral("all");
    Q_EMIT pageScript(QStringLiteral("makeTransparent();"));
    m_view.status = {QStringLiteral("Search.."), QString(), QString()};
    m_view.busy = true;
    m_view.progress1 = 0;
    m_view.devices.clear();
    m_view.selectedDevice = -1;
    m_view.adapterBoxEnabled = false;
    changed();
    // The socket is activated before CMD_ReadAll, because SetTelegramServer clears the
    // found-device handler that CMD_ReadAll installs.
    m_comm.SetTelegramServer(true, m_settings.ConfigBindIP);
    m_comm.CMD_ReadAll([this](const tunitdata &unit) { addDevice(unit); });
    m_scanEndTimer.stop();
    m_scanTimer.start(m_timing.scanTickMs);
    return true;
}

void TForm_Config_Unit::addDevice(const tunitdata &unit)
{
    m_view.devices << DeviceRow{unit, false};
    changed();
}

void TForm_Config_Unit::scanTick()
{
    ++m_view.progress1;
    changed();
    // The scan lasts scanTicks ticks of scanTickMs each, then a pause of scanEndPauseMs before
    // EndScan runs.
    if (m_view.progress1 < m_timing.scanTicks)
        m_scanTimer.start(m_timing.scanTickMs);
    else
        m_scanEndTimer.start(m_timing.scanEndPauseMs);
}

void TForm_Config_Unit::EndScan()
{
    // Also reached from CancelClicked, so both timers are stopped here.
    m_scanTimer.stop();
    m_scanEndTimer.stop();
    m_view.progress1 = m_timing.scanTicks;
    changed();
    // Deactivating ends the discovery: the handler is cleared and later answers add no rows.
    m_comm.SetTelegramServer(false, m_settings.ConfigBindIP);
    m_view.busy = false;
    m_view.status[0] = QStringLiteral("Ready");
    m_view.status[1] = QString::number(m_view.devices.size()) + QStringLiteral(" Devices found");
    m_view.progress1 = 0;
    m_view.fileBoxEnabled = m_view.page == 0;
    // Looks for the file of the unit the window was opened for (type|serial|unit, the same form
    // FileEntry gives); otherwise the first file is chosen.
    const QString wanted = m_deviceType + u'|' + m_serialNumber + u'|' + m_unitName;
    const qsizetype index = m_view.fileEntries.indexOf(wanted);
    if (index >= 0)
        m_view.fileIndex = static_cast<int>(index);
    else if (!m_view.fileEntries.isEmpty())
        m_view.fileIndex = 0;
    m_view.scanEnabled = true;
    m_view.adapterBoxEnabled = true;
    changed();
    ApplyConfigFile();
}

// ---- file and device choice ----

void TForm_Config_Unit::ChooseConfigFile(int index)
{
    // Out-of-range indexes are ignored.
    if (index < 0 || index >= m_view.fileEntries.size())
        return;
    m_view.fileIndex = index;
    ApplyConfigFile();
}

// Marks the devices that fit the chosen file: by serial number, or by type when the file names no serial
// number. The last fitting row becomes the chosen one; when none fits, no row stays chosen, so a device
// that fitted an earlier file cannot receive this one.
void TForm_Config_Unit::ApplyConfigFile()
{
    // value() gives "" for index -1 or an index past the end, so with no file chosen the rows and
    // the choice stay as they were.
    const QString entry = m_view.fileEntries.value(m_view.fileIndex);
    if (entry.isEmpty())
        return;
    const FileParts file = SplitFileEntry(entry);
    int chosen = -1;
    for (int i = 0; i < m_view.devices.size(); ++i) {
        DeviceRow &row = m_view.devices[i];
        // A file whose name holds only a type fits every device of that type; otherwise only the
        // device with the file's serial number fits.
        row.matching = file.serialNumber.isEmpty() ? row.unit.DeviceType == file.deviceType
                                                   : row.unit.Serialnumber == file.serialNumber;
        if (row.matching)
            chosen = i;
    }
    // The unit name and serial come from the file and the device type from the chosen row, and
    // TransferConfiguration joins them back into the file name.
    m_unitName = file.unitName;
    m_serialNumber = file.serialNumber;
    SelectDevice(chosen);
}

void TForm_Config_Unit::SelectDevice(int index)
{
    // Any index out of range clears the choice.
    m_view.selectedDevice = index >= 0 && index < m_view.devices.size() ? index : -1;
    if (m_view.selectedDevice >= 0 && m_view.devices[index].matching) {
        m_view.goEnabled = true;
        m_deviceType = m_view.devices[index].unit.DeviceType;
        // The device's own serial number is kept apart from the file's, because a type-only file
        // has an empty serial.
        m_chosenSerial = m_view.devices[index].unit.Serialnumber;
    } else {
        m_view.goEnabled = false;
    }
    changed();
}

// ---- buttons ----

void TForm_Config_Unit::GoClicked()
{
    // After a finished transfer, Go (captioned "Finished") closes the window instead of opening
    // the steps again.
    if (m_view.page == 1 && m_view.steps[5] == StepPicture::Done) {
        Q_EMIT hideRequested();
        return;
    }
    m_view.page = 1;
    m_view.steps.fill(StepPicture::None);
    m_view.fileBoxEnabled = false;
    m_view.adapterBoxEnabled = false;
    m_view.configDevice = unitDescription();
    changed();
}

void TForm_Config_Unit::BackClicked()
{
    if (m_view.page > 0)
        --m_view.page;
    m_view.fileBoxEnabled = m_view.page == 0;
    m_view.adapterBoxEnabled = m_view.page == 0;
    changed();
}

void TForm_Config_Unit::CancelClicked()
{
    // EndScan also closes the socket, even while a transfer holds it; the transfer's next step
    // activates it again before the loop checks m_cancel.
    m_scanTimer.stop();
    EndScan();
    m_cancel = true;
    // A running step gives up its wait at once rather than after its time limit (up to a minute).
    if (m_transferring)
        m_comm.AbortWaits();
    // cancelled also ends a running pause at once.
    Q_EMIT cancelled();
    Q_EMIT hideRequested();
}

void TForm_Config_Unit::StartTransferClicked()
{
    if (m_transferring)
        return;
    m_view.status = {QStringLiteral("Transfer.."), m_serialNumber, m_chosenSerial};
    resetSteps();
    m_view.busy = true;
    m_view.progress2 = 0;
    m_view.startEnabled = m_view.backEnabled = m_view.goEnabled = false;
    changed();
    // Runs to the end inside nested event loops, so the buttons are only enabled again after the
    // whole transfer has finished or stopped.
    TransferConfiguration(m_unitName, m_serialNumber, m_chosenSerial, m_deviceType);
    m_view.startEnabled = m_view.backEnabled = m_view.goEnabled = true;
    m_view.busy = false;
    changed();
}

// ---- transfer ----

void TForm_Config_Unit::pause(int ms)
{
    // Ends after `ms` or as soon as m_cancel is set; the cancelled signal wakes the wait so the
    // condition is checked again.
    WaitUntil([this] { return m_cancel; }, ms, {{this, &TForm_Config_Unit::cancelled}});
}

// The arguments are copies: the user may pick other files and rows while the transfer runs.
int TForm_Config_Unit::TransferConfiguration(QString unitName, QString fileSerial, QString deviceSerial,
                                             QString deviceType)
{
    m_cancel = false;
    m_transferring = true;
    m_view.adapterBoxEnabled = false;
    changed();
    // Starts the repeating activity-bar timer, which keeps running until the transfer leaves the
    // loop.
    m_transferTimer.start(m_timing.transferTickMs);

    // The adapter is taken once, so every step binds to the same address even if the setting
    // changes during the transfer.
    const QString bindAddress = m_settings.ConfigBindIP;
    // Each request closes the socket when it ends, so every step activates it again right before
    // its request.
    auto activate = [&] { m_comm.SetTelegramServer(true, bindAddress); };
    // Marks the row as failed and reports the message. It returns Failed, so the next loop pass
    // closes the socket and leaves.
    auto fail = [&](int row, const QString &message) {
        setStep(row, StepPicture::Failed);
        Q_EMIT errorMessage(message);
        return TransferState::Failed;
    };

    TransferState state = TransferState::Start;
    int family = 1;
    int failures = 0;
    QString firmware;
    QString path;
    bool running = true;
    while (running) {
        switch (state) {
        case TransferState::Start:
            setStep(0, StepPicture::InProgress);
            state = TransferState::CheckFirmware;
            break;
        case TransferState::CheckFirmware: {
            activate();
            // Cleared so that an unanswered request leaves "", which gives version 0 and is
            // refused as old firmware.
            firmware.clear();
            m_comm.CMD_GetFirmwareVersion(deviceSerial, &firmware);
            family = FirmwareFamily(deviceType);
            if (FirmwareAccepted(family, FirmwareNumber(firmware))) {
                setStep(0, StepPicture::Done);
                state = TransferState::TransferFile;
            } else {
                state = TransferState::OldFirmware;
            }
            break;
        }
        case TransferState::TransferFile: {
            setStep(1, StepPicture::InProgress);
            // The file's serial number is used, so a type-only file gives a name such as
            // "KRV4..Hall". ".vkf" is preferred, and ".vkfx" is used only when no ".vkf" exists.
            const QString base = m_questions.DataFolder() + deviceType + u'.' + fileSerial + u'.' + unitName;
            path = base + QStringLiteral(".vkf");
            if (!QFileInfo::exists(path))
                path = base + QStringLiteral(".vkfx");
            // The type comes from the device: a name that reaches into another folder is no file here.
            const QString name = deviceType + u'.' + fileSerial + u'.' + unitName;
            if (name.contains(u'/') || !QFileInfo(path).isFile()) {
                state = TransferState::NoConfigFile;
                break;
            }
            activate();
            if (m_comm.TransferFile(deviceSerial, path)) {
                setStep(1, StepPicture::Done);
                state = TransferState::Activate;
            } else {
                state = TransferState::TransferFailed;
            }
            break;
        }
        case TransferState::Activate:
            setStep(2, StepPicture::InProgress);
            // The file is checked again, as it may have been removed from the folder while it was
            // being sent.
            if (!QFileInfo(path).isFile()) {
                state = TransferState::NoConfigFile;
                break;
            }
            activate();
            if (m_comm.ActivateConfiguration(deviceSerial, family, path)) {
                setStep(2, StepPicture::Done);
                state = TransferState::Reboot;
            } else {
                state = TransferState::ActivationFailed;
            }
            break;
        case TransferState::Reboot:
            setStep(3, StepPicture::InProgress);
            activate();
            // The answer is not checked; the reboot below follows either way.
            m_comm.CMD_GetIPAddress(deviceSerial);
            activate();
            m_comm.CMD_Reboot(deviceSerial);
            pause(m_timing.rebootPauseMs);
            // The reboot step is marked done after the pause whether or not the device answered
            // the reboot.
            setStep(3, StepPicture::Done);
            state = TransferState::WaitForDevice;
            break;
        case TransferState::WaitForDevice:
            setStep(4, StepPicture::InProgress);
            activate();
            if (m_comm.CMD_GetSerialNumber(deviceSerial)) {
                setStep(4, StepPicture::Done);
                state = TransferState::Finished;
            } else if (++failures > m_timing.maxWaitFailures) {
                state = TransferState::DeviceNotBack;
            }
            break;
        case TransferState::Finished:
            setStep(5, StepPicture::Done);
            m_view.goCaption = QStringLiteral("Finished");
            m_transferTimer.stop();
            m_view.progress2 = ProgressMaximum;
            m_comm.SetTelegramServer(false, bindAddress);
            running = false;
            break;
        case TransferState::OldFirmware:
            state = fail(0, QStringLiteral("The device has an older firmware version. (") + firmware +
                                QStringLiteral(")") + CRLF +
                                QStringLiteral("Please update the device to the newest version first!"));
            break;
        case TransferState::NoConfigFile:
            state = fail(1, QStringLiteral("The config does not exists here.") + CRLF +
                                QStringLiteral("Please check file = ") + path);
            break;
        case TransferState::TransferFailed:
            state = fail(1, QStringLiteral("An error occured while transfering the configuration file.") +
                                CRLF + QStringLiteral("Please check if the device is powered on!"));
            break;
        case TransferState::ActivationFailed:
            state = fail(2, QStringLiteral("An error occured while activating the configuration.") + CRLF +
                                QStringLiteral("Please check if the device is powered on!"));
            break;
        case TransferState::DeviceNotBack:
            state =
                fail(4, QStringLiteral("An error occured while waiting for the device to come up.") + CRLF +
                            QStringLiteral("Please check if the device is powered on and plugged to the "
                                           "network!"));
            break;
        case TransferState::Failed:
            m_comm.SetTelegramServer(false, bindAddress);
            running = false;
            break;
        }
        // The status line shows the number of the state just reached.
        m_view.status[0] = QStringLiteral("Transfer..") + QString::number(int(state));
        changed();
        // Lets a click on Cancel, or other events, be handled between steps.
        QCoreApplication::processEvents();
        // On cancel the loop stops in the middle of the state machine; the return value is then
        // the state reached, not Failed or Finished.
        if (m_cancel)
            break;
    }
    m_transferTimer.stop();
    m_transferring = false;
    m_view.adapterBoxEnabled = m_view.page == 0;
    changed();
    return int(state);
}

} // namespace quarvo::client
