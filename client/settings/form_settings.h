#pragma once

#include "client/settings/settingseditor.h"

#include <QDialog>
#include <functional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTableWidget;

namespace quarvo::client {

// The dialog "Settings": the server list, the program options, the port and proxy settings and the
// virtual COM ports. It edits a working copy; OK makes it the active settings and writes the settings
// file, CANCEL (or closing the window) drops it. Made once and shown modally again and again.
class TForm_settings : public QDialog
{
    Q_OBJECT
public:
    TForm_settings(tGlobal &settings, tServerList &servers, IMessages &messages, QWidget *parent = nullptr);

    TSettingsEditor &Editor() { return m_editor; }
    // Asks for the file to import; by default an open dialog for "*.ovpn" files. Empty: nothing picked.
    void setImportFilePicker(std::function<QString()> picker) { m_pickImportFile = std::move(picker); }
    // Puts the dialog in the middle of another window (the main window) before it is shown.
    void CentreOver(const QWidget *over);

    // The slot of the selected row, -1 without one.
    int SelectedSlot() const;
    void SelectRow(int row);

    // The controls, by the names of the form.
    QTabWidget *PageControl = nullptr;
    QWidget *TbsServerlist = nullptr;
    QTableWidget *LV_Servers = nullptr;
    QLineEdit *Edt_Name = nullptr;
    QLineEdit *Edt_Server = nullptr;
    QLineEdit *Edt_Checkip = nullptr;
    QLineEdit *Edt_Username = nullptr;
    QLineEdit *Edt_Password = nullptr;
    QLineEdit *Edt_RepeatPassword = nullptr;
    QComboBox *CbxServerfiles = nullptr;
    QComboBox *CbxServerversion = nullptr;
    QLabel *Lbl_WEBPort = nullptr;
    QLineEdit *Edt_WEBPort = nullptr;
    QPushButton *Btn_Add = nullptr;
    QPushButton *Btn_Edit = nullptr;
    QPushButton *Btn_Delete = nullptr;
    QPushButton *Btn_Import = nullptr;

    QWidget *TBS_Options = nullptr;
    QCheckBox *Cbx_dont_show_connectdisplay = nullptr;
    QCheckBox *cbx_extendedlogging = nullptr;
    QCheckBox *cbx_dont_dnscheck = nullptr;
    QCheckBox *cbx_dont_portcheck = nullptr;
    QCheckBox *cbx_dont_routecheck = nullptr;
    QCheckBox *cbx_connect_after_programmstart = nullptr;
    QCheckBox *cbx_overrideIEproxy = nullptr;

    QWidget *TBS_Proxysettings = nullptr;
    QRadioButton *RBtnnoproxy = nullptr;
    QRadioButton *Rbtnuseautoproxy = nullptr;
    QRadioButton *RBtnproxysettings = nullptr;
    QLineEdit *EdtProxyserver = nullptr;
    QLineEdit *EdtPort = nullptr;
    QLineEdit *EdtUser = nullptr;
    QLineEdit *EdtPassword = nullptr;
    QRadioButton *Rbtn_Portlist = nullptr;
    QRadioButton *Rbtn_port_auto = nullptr;
    QComboBox *CBX_ports = nullptr;

    QWidget *TabSheet1 = nullptr;
    QComboBox *CB_VCOM1 = nullptr;
    QComboBox *CB_VCOM2 = nullptr;
    QCheckBox *CbxInactiveCOM1 = nullptr;
    QCheckBox *CbxInactiveCOM2 = nullptr;
    QLabel *Lbl_physport1 = nullptr;
    QLabel *Lbl_physport2 = nullptr;
    QLabel *Lbl_nw_port1 = nullptr;
    QLabel *Lbl_nw_port2 = nullptr;
    QLineEdit *Edt_Port1 = nullptr;
    QLineEdit *Edt_Port2 = nullptr;
    QFrame *Bvl1 = nullptr;
    QFrame *Bvl2 = nullptr;
    QCheckBox *Chbx_overwrite_connection = nullptr;

    QPushButton *BtnOK = nullptr;
    QPushButton *BtnCancel = nullptr;

    // The handlers, as the controls call them.
    void FormShow();
    void LV_ServersClick();
    void Btn_AddClick();
    void Btn_EditClick();
    void Btn_DeleteClick();
    void Btn_ImportClick();
    void BtnOKClick();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildServerlistTab();
    QWidget *buildOptionsTab();
    QWidget *buildProxyTab();
    QWidget *buildVcomTab();
    void fillServerList();
    void fillServerFiles();
    void fillComPorts(QComboBox *box, const QString &setting);
    void selectText(QComboBox *box, const QString &text);
    void setRowButtonsEnabled(bool enabled);
    TServerFields fields() const;
    void takeBackFields(const TServerFields &fields);

    tGlobal &m_settings;
    TSettingsEditor m_editor;
    std::function<QString()> m_pickImportFile;
};

} // namespace quarvo::client
