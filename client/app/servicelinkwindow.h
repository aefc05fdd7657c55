#pragma once

#include <QWidget>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quarvo::client {

class TForm_ovpn_connector;
class TPortalInfo;

// The service link's diagnostic window: the trace of every line sent and received, and buttons for the
// link's single operations and the service itself, and two portal queries (the edit field's text after
// "getinfo.php?" or "setinfo.php?") whose outcome joins the trace. Hidden; the main window shows it on Alt+D.
class TServiceLinkWindow : public QWidget
{
    Q_OBJECT
public:
    TServiceLinkWindow(TForm_ovpn_connector &link, TPortalInfo &portal, QWidget *parent = nullptr);

    QPlainTextEdit *Memo1;
    QPushButton *Btn_Connect;
    QPushButton *Btn_Disconnect;
    QPushButton *Btn_State;
    QPushButton *Btn_HoldRelease;
    QPushButton *Btn_Stop;
    QPushButton *Btn_ServiceStatus;
    QPushButton *Btn_ServiceStart;
    QPushButton *Btn_ServiceStop;
    QPushButton *Btn_ServiceRestart;
    QLineEdit *Edt_qvoCommand;
    QPushButton *Btn_qvoGet;
    QPushButton *Btn_qvoSet;

private:
    void note(const QString &text);
    TForm_ovpn_connector &m_link;
    TPortalInfo &m_portal;
};

} // namespace quarvo::client
