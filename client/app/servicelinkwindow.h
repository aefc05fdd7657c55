#pragma once

#include <QWidget>

class QPlainTextEdit;
class QPushButton;

namespace quarvo::client {

class TForm_ovpn_connector;

// The service link's diagnostic window: the trace of every line sent and received, and buttons for the
// link's single operations and the service itself. Hidden; the main window shows it on Alt+D.
class TServiceLinkWindow : public QWidget
{
    Q_OBJECT
public:
    TServiceLinkWindow(TForm_ovpn_connector &link, QWidget *parent = nullptr);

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

private:
    void note(const QString &text);
    TForm_ovpn_connector &m_link;
};

} // namespace quarvo::client
