#pragma once

#include <QDialog>
#include <QTimer>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableView;

namespace quarvo::client {

class TVcomPorts;

// The window "Communication": the state of both virtual ports and their links, and (after Ctrl+Alt+Shift+D)
// the debug lists. It only shows what TVcomPorts holds; its two buttons call the bridge.
class TForm_VCOM : public QDialog
{
    Q_OBJECT
public:
    explicit TForm_VCOM(TVcomPorts &bridge, QWidget *parent = nullptr);

    // Shows the window centred over the given one (the main window).
    void ShowCentred(QWidget *over);

    // The controls, by the names the window's description gives them.
    QTabWidget *PGC = nullptr;
    QWidget *TBS_Normal = nullptr;
    QWidget *TBS_Debug = nullptr;
    QGroupBox *GbxCOM2 = nullptr;
    QLabel *LbVCOM = nullptr, *LbVCOM2 = nullptr;
    QLabel *LbIP = nullptr, *LbIP2 = nullptr;
    QLabel *LbPort = nullptr, *LbPort2 = nullptr;
    QComboBox *CbxVCOMUse = nullptr, *CbxVCOMUse2 = nullptr;
    QComboBox *CbxTCPConnect = nullptr, *CbxTCPConnect2 = nullptr;
    QLabel *LbRecBytes = nullptr, *LbRecBytes2 = nullptr;
    QLabel *LbSendBytes = nullptr, *LbSendBytes2 = nullptr;
    QTableView *LV_Debug = nullptr, *LV_Debug2 = nullptr;
    QCheckBox *CheckBoxTCPConnect = nullptr, *CheckBoxTCPConnect2 = nullptr;
    QCheckBox *CheckBoxCTS = nullptr, *CheckBoxCTS2 = nullptr;
    QCheckBox *CheckBoxDCD = nullptr, *CheckBoxDCD2 = nullptr;
    QCheckBox *CheckBoxDSR = nullptr, *CheckBoxDSR2 = nullptr;
    QPushButton *BtnClear = nullptr, *BtnClear2 = nullptr;
    QPushButton *BtnDiscTCP = nullptr, *BtnDiscTCP2 = nullptr;
    QPushButton *BtnOK = nullptr;
    // The remote-control endpoint of each port, the output lines and RI, and the trace.
    QLabel *LbRfc2217 = nullptr, *LbRfc22172 = nullptr;
    QCheckBox *CheckBoxDTR = nullptr, *CheckBoxDTR2 = nullptr;
    QCheckBox *CheckBoxRTS = nullptr, *CheckBoxRTS2 = nullptr;
    QCheckBox *CheckBoxRI = nullptr, *CheckBoxRI2 = nullptr;
    QPushButton *BtnSaveTrace = nullptr, *BtnSaveTrace2 = nullptr;

    // Shows the debug tab (Ctrl+Alt+Shift+D).
    void ShowDebugTab();
    // Fills every control from the bridge.
    void Refresh();
    // Writes the trace of port 1 or 2 to the file ("Save trace..." after its dialog); false when it could
    // not be written (the user is told why).
    bool SaveTrace(int number, const QString &path);

protected:
    void showEvent(QShowEvent *event) override;

private:
    QGroupBox *makeGroup(const QString &title, int number);
    QWidget *makeDebugPage(int number);

    TVcomPorts &m_bridge;
    QTimer m_refresh; // coalesces the bridge's changes while data flows
};

} // namespace quarvo::client
