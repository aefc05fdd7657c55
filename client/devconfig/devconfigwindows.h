#pragma once

// The device configuration windows: the wizard "Unit on network...." (TConfigUnitWindow) that shows a
// TForm_Config_Unit, and the telegram debug window "Fendrix - Debug" (TCommunicationWindow) on a
// TFrm_Communication. Both are thin: every decision is in the logic classes.

#include "client/devconfig/configunit.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace quarvo::client {

class TCommunicationWindow : public QWidget
{
    Q_OBJECT
public:
    explicit TCommunicationWindow(TFrm_Communication &communication, QWidget *parent = nullptr);

    QPlainTextEdit *Memo_Debug;
    QLineEdit *Edit1; // serial number for the buttons
    QLineEdit *Edit2; // file for the transfer
    QLineEdit *Edit3; // command line
    QLineEdit *Edit4; // address for the ping
    QLineEdit *EdtTimeout;
    QPushButton *Btn_Firmware;
    QPushButton *Btn_Serial;
    QPushButton *Btn_KeepAlive;
    QPushButton *Btn_Command;
    QPushButton *Btn_PickFile;
    QPushButton *Btn_FileTransfer;
    QPushButton *Btn_Ping;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    TFrm_Communication &m_comm;
};

class TConfigUnitWindow : public QWidget
{
    Q_OBJECT
public:
    // The main window as parent: the wizard is centred on it.
    TConfigUnitWindow(TForm_Config_Unit &logic, TCommunicationWindow &debugWindow, QWidget *parent = nullptr);

    // The toolbar's button, and the download of a configuration file for a unit.
    void ShowConfigUnit();
    void ShowConfigUnitFor(const QString &unitName, const QString &serialNumber, const QString &deviceType);

    QComboBox *CbxConfigfiles;
    QComboBox *CbxNetworkadapter;
    QPushButton *Btn_Files;
    QStackedWidget *Pages;
    QProgressBar *ProgressBar1;
    QPushButton *Btn_Scan;
    QLabel *Lbl_Unit2Transfer;
    QTableWidget *LV_Devices;
    QProgressBar *ProgressBar2;
    QLabel *Lbl_configdevice;
    QTableWidget *LV_Config;
    QPushButton *Btn_Start;
    QPushButton *Btn_Back;
    QPushButton *Btn_Cancel;
    QPushButton *Btn_Go;
    QPushButton *Btn_Debug; // hidden; Ctrl+Alt+Shift+D
    std::array<QLabel *, 3> StatusPanels{};

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void render();
    void showCentred();

    TForm_Config_Unit &m_logic;
    TCommunicationWindow &m_debug;
    QList<DeviceRow> m_shownDevices;
    bool m_rendering = false;
};

} // namespace quarvo::client
