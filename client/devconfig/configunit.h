#pragma once

#include "client/core/netadapters.h"
#include "client/core/settings.h"
#include "client/devconfig/communication.h"

#include <QObject>
#include <QTimer>
#include <array>
#include <functional>

namespace quarvo::client {

// What the device configuration wizard asks of the rest of the client. Unset questions save nothing or use
// the system (adapters, data folder). Its messages and the portal page's scripts are its signals.
struct ConfigUnitQuestions
{
    std::function<bool()> SaveSettings;
    std::function<bool(tNetworkInterfaceList &)> GetNetworkInterfaces;
    std::function<QString()> DataFolder; // ends with '/'
};

// Time limits and pauses of the scan and the transfer; tests shorten them.
struct ConfigUnitTiming
{
    int scanTickMs = 1000;     // TimerScan
    int scanTicks = 5;         // ProgressBar1's maximum
    int scanEndPauseMs = 800;  // after the last tick, before the scan ends
    int transferTickMs = 500;  // TimerTransfer
    int rebootPauseMs = 20000; // after the reboot command
    int maxWaitFailures = 40;  // unanswered probes after the reboot before giving up
};

// The states of the configuration transfer. The number shows in the status bar ("Transfer..6") and is
// what TransferConfiguration returns: Finished, or Failed after a failure state said what went wrong.
enum class TransferState : int
{
    Start = 0,
    CheckFirmware = 1,
    TransferFile = 2,
    Activate = 3,
    Reboot = 4,
    WaitForDevice = 5,
    Finished = 6,
    OldFirmware = 201,
    NoConfigFile = 202,
    TransferFailed = 203,
    ActivationFailed = 204,
    DeviceNotBack = 205,
    Failed = 255
};

// Pictures of the step rows and device rows.
enum class StepPicture
{
    None,
    InProgress,
    Done,
    Failed
};

struct DeviceRow
{
    tunitdata unit;
    bool matching = false;
};

// Everything the window shows; the window draws it and sends the user's actions back.
struct ConfigUnitView
{
    QStringList adapterEntries; // "address|description"
    int adapterIndex = -1;
    bool adapterBoxEnabled = true;
    QStringList fileEntries; // "type|serial|unit"
    int fileIndex = -1;
    bool fileBoxEnabled = true;
    int page = 0; // 0: search, 1: configure
    bool scanEnabled = true;
    bool backEnabled = true;
    bool goEnabled = false;
    bool startEnabled = true;
    QString goCaption = QStringLiteral("go >>");
    QString unit2Transfer = QStringLiteral("----"); // Lbl_Unit2Transfer
    QString configDevice = QStringLiteral("----");  // Lbl_configdevice
    int progress1 = 0;                              // ProgressBar1, 0..scanTicks
    int progress2 = 0;                              // ProgressBar2, 0..ProgressMaximum
    QList<DeviceRow> devices;
    int selectedDevice = -1;
    std::array<StepPicture, 6> steps{};
    std::array<QString, 3> status{QStringLiteral("Ready"), QString(), QString()};
    bool busy = false; // hourglass cursor
};

// The device configuration wizard without its widgets: on the first page the adapter and the
// configuration file are chosen and the adapter's network is searched for devices, which are marked when
// they fit the file; on the second page the transfer runs as a state machine (firmware check, transfer,
// activation, reboot, wait for the device). The window shows `View()` and calls the operations below for
// the user's actions. Waits keep the event loop running.
class TForm_Config_Unit : public QObject
{
    Q_OBJECT
public:
    static constexpr int ProgressMaximum = 5; // ProgressBar2
    static const std::array<QString, 6> StepTexts;

    TForm_Config_Unit(tGlobal &settings, TFrm_Communication &communication, ConfigUnitQuestions questions,
                      QObject *parent = nullptr);

    void setTiming(const ConfigUnitTiming &timing) { m_timing = timing; }
    const ConfigUnitTiming &timing() const { return m_timing; }
    // Where the adapter list comes from (the system's when empty); tests of the whole client give their
    // own adapters, so a scan never reaches a real network.
    void setNetworkInterfaces(std::function<bool(tNetworkInterfaceList &)> source);

    // Entry points: the toolbar's button, and the download of a configuration file for a unit.
    void ShowConfigUnit();
    void ShowConfigUnitFor(const QString &unitName, const QString &serialNumber, const QString &deviceType);

    // The window's events and the user's actions.
    void FormShow();
    void FormHide();
    void ChooseAdapter(int index);
    void ChooseConfigFile(int index);
    void SelectDevice(int index);
    void GoClicked();
    void BackClicked();
    void ScanClicked() { StartScan(); }
    void StartTransferClicked();
    void CancelClicked();

    // The steps, callable on their own.
    bool SelectAdapter();
    bool StartScan();
    void EndScan();
    void ApplyConfigFile();
    // Runs the transfer; returns the number of the TransferState it ended in (Finished, Failed, or the state
    // after which it was cancelled).
    int TransferConfiguration(QString unitName, QString fileSerial, QString deviceSerial, QString deviceType);

    const ConfigUnitView &View() const { return m_view; }
    bool scanning() const { return m_scanTimer.isActive() || m_scanEndTimer.isActive(); }
    bool transferring() const { return m_transferring; }
    QString currentUnitName() const { return m_unitName; }
    QString currentSerialNumber() const { return m_serialNumber; }
    QString currentDeviceType() const { return m_deviceType; }
    QString chosenDeviceSerial() const { return m_chosenSerial; }
    QString dataFolder() const { return m_questions.DataFolder(); }

    // The firmware rules: the version number from the firmware text, the family from the device type, and
    // whether the family accepts the number.
    static int FirmwareNumber(const QString &firmwareText);
    static int FirmwareFamily(const QString &deviceType);
    static bool FirmwareAccepted(int family, int version);
    // The entry of the file box for a file name ("T.S.U.vkf" -> "T|S|U"), and back to its three parts.
    static QString FileEntry(const QString &fileName);
    struct FileParts
    {
        QString deviceType, serialNumber, unitName;
    };
    static FileParts SplitFileEntry(const QString &entry);

Q_SIGNALS:
    void viewChanged();
    void showRequested();
    void hideRequested();
    void cancelled();
    // A failure and a note for the user.
    void errorMessage(const QString &text);
    void infoMessage(const QString &text);
    // A script function to run in the portal page of the main browser ("makeTransparent();").
    void pageScript(const QString &script);

private:
    void changed() { Q_EMIT viewChanged(); }
    void fillFileBox();
    void resetSteps();
    void setStep(int row, StepPicture picture);
    void scanTick();
    void addDevice(const tunitdata &unit);
    bool saveSettings();
    void pause(int ms);
    QString unitDescription() const;

    tGlobal &m_settings;
    TFrm_Communication &m_comm;
    ConfigUnitQuestions m_questions;
    ConfigUnitTiming m_timing;
    ConfigUnitView m_view;
    QList<tNetworkInterface> m_adapters;

    QString m_unitName, m_serialNumber, m_deviceType; // current unit
    QString m_chosenSerial;                           // the chosen device row's
    bool m_cancel = false;
    bool m_transferring = false;
    bool m_visible = false;

    QTimer m_scanTimer;
    QTimer m_scanEndTimer;
    QTimer m_transferTimer;
};

} // namespace quarvo::client
