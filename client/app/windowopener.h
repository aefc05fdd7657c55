#pragma once

#include "client/app/clientparts.h"
#include "client/app/windowondemand.h"
#include "client/core/windowroles.h"
#include "client/netinfo/form_networkinfo.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

namespace quarvo::client {

class TCommunicationWindow;
class TConfigUnitWindow;
class TForm_Info;
class TForm_VCOM;
class TForm_settings;

// The other windows of the client, opened over the main window: the settings dialog, the information and
// network information windows, the "Communication" window of the virtual ports, the device configuration
// wizard with its telegram window, the service link's diagnostic window and the save dialog of a download.
// The windows it makes itself are made on first use and kept; the information and network information
// windows are the program's, made already or by a maker on first use.
class TWindowOpener : public IWindowOpener
{
public:
    // `window`: the main window they belong to; `parts` and `messages`: what the windows show and report to.
    TWindowOpener(QWidget &window, TClientParts &parts, IMessages &messages);
    ~TWindowOpener() override;

    // Windows the program makes: made already, or by the maker when first shown (it runs at most once).
    void setInfoWindow(TForm_Info *window);
    void setInfoWindowMaker(std::function<TForm_Info *()> make) { m_info.setMaker(std::move(make)); }
    void setNetworkInfoWindow(netinfo::TForm_networkinfo *window) { m_networkInfo.attach(window); }
    void setNetworkInfoWindowMaker(std::function<netinfo::TForm_networkinfo *()> make)
    {
        m_networkInfo.setMaker(std::move(make));
    }
    // Null until made.
    netinfo::TForm_networkinfo *networkInfoWindow() const { return m_networkInfo.made(); }
    // Hides every window it opened (the program ends).
    void HideAll();

    TConfigUnitWindow *configUnitWindow() const { return m_configUnitWindow.get(); }
    TCommunicationWindow *communicationWindow() const { return m_communicationWindow.get(); }
    TForm_settings *settingsDialog() const { return m_settingsDialog.get(); }

    // IWindowOpener
    bool ShowSettingsDialog() override;
    void ShowInfoWindow() override;
    void ShowNetworkInfoWindow() override;
    void ShowVcomWindow() override;
    void ShowDeviceConfigWindow() override;
    void ShowConfigUnitFor(const QString &unitName, const QString &serialNumber,
                           const QString &deviceType) override;
    void ShowServiceLinkDebugWindow() override;
    QString AskSaveFileName(const QString &suggestedName) override;

private:
    TConfigUnitWindow &deviceConfigWindows();

    QWidget &m_window;
    TClientParts &m_parts;
    IMessages &m_messages;
    TForm_VCOM *m_vcomWindow = nullptr; // the "Communication" window, a child of the main window
    QPointer<QWidget> m_serviceLinkWindow;
    TWindowOnDemand<TForm_Info> m_info;
    TWindowOnDemand<netinfo::TForm_networkinfo> m_networkInfo;
    std::unique_ptr<TCommunicationWindow> m_communicationWindow;
    std::unique_ptr<TConfigUnitWindow> m_configUnitWindow;
    std::unique_ptr<TForm_settings> m_settingsDialog;
};

} // namespace quarvo::client
