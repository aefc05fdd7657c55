/*
 * Opens the client's secondary windows over the main window. The settings dialog, the virtual-port
 * window, the service link window and the device configuration pair are made on the first call
 * that needs them and reused afterwards. The information and network information windows come from
 * the program, either attached or made once by a maker through TWindowOnDemand. Show calls bring
 * an existing window forward rather than make a new one.
 */
#include "client/app/windowopener.h"

#include "client/app/auxwindows.h"
#include "client/app/modalhook.h"
#include "client/app/servicelinkwindow.h"
#include "client/core/settings.h"
#include "client/devconfig/devconfigwindows.h"
#include "client/settings/form_settings.h"
#include "client/vcom/form_vcom.h"

#include <QFileDialog>
#include <utility>

namespace quarvo::client {

TWindowOpener::TWindowOpener(QWidget &window, TClientParts &parts, IMessages &messages)
    : m_window(window), m_parts(parts), m_messages(messages)
{
}

// The wizard and its telegram window go before the parts they show.
TWindowOpener::~TWindowOpener() = default;

void TWindowOpener::setInfoWindow(TForm_Info *window)
{
    m_info.attach(window);
}

void TWindowOpener::HideAll()
{
    // Only the network information window and the two device configuration windows are hidden;
    // made() and the unique pointers' get() return null for windows never made, so nothing is
    // created here.
    for (QWidget *window :
         {static_cast<QWidget *>(m_networkInfo.made()), static_cast<QWidget *>(m_configUnitWindow.get()),
          static_cast<QWidget *>(m_communicationWindow.get())}) {
        if (window)
            window->hide();
    }
}

// The settings dialog, made on first use and kept: each showing takes the active settings again.
bool TWindowOpener::ShowSettingsDialog()
{
    if (!m_settingsDialog)
        m_settingsDialog = std::make_unique<TForm_settings>(Global(), ServerList(), m_messages, &m_window);
    m_settingsDialog->CentreOver(&m_window);
    return RunModal(*m_settingsDialog) == QDialog::Accepted;
}

void TWindowOpener::ShowInfoWindow()
{
    if (TForm_Info *info = m_info.get())
        RunModal(*info);
}

void TWindowOpener::ShowNetworkInfoWindow()
{
    netinfo::TForm_networkinfo *window = m_networkInfo.get();
    if (!window)
        return;
    // Clearing only the minimized bit brings the window back in its former state, maximized
    // included.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void TWindowOpener::ShowVcomWindow()
{
    // The window is parented to the main window, which deletes it; this pointer is never reset.
    if (!m_vcomWindow)
        m_vcomWindow = new TForm_VCOM(m_parts.Vcom, &m_window);
    m_vcomWindow->ShowCentred(&m_window);
}

TConfigUnitWindow &TWindowOpener::deviceConfigWindows()
{
    if (!m_configUnitWindow) {
        // The communication window comes first because the configuration wizard keeps a reference
        // to it; being declared later, the wizard is destroyed first, while that reference is
        // still valid.
        m_communicationWindow = std::make_unique<TCommunicationWindow>(m_parts.Communication, &m_window);
        m_configUnitWindow =
            std::make_unique<TConfigUnitWindow>(m_parts.ConfigUnit, *m_communicationWindow, &m_window);
    }
    return *m_configUnitWindow;
}

void TWindowOpener::ShowDeviceConfigWindow()
{
    deviceConfigWindows().ShowConfigUnit();
}

void TWindowOpener::ShowConfigUnitFor(const QString &unitName, const QString &serialNumber,
                                      const QString &deviceType)
{
    deviceConfigWindows().ShowConfigUnitFor(unitName, serialNumber, deviceType);
}

void TWindowOpener::ShowServiceLinkDebugWindow()
{
    // The QPointer turns null if the window is deleted, so a deleted window is made again on the
    // next call.
    if (!m_serviceLinkWindow)
        m_serviceLinkWindow = new TServiceLinkWindow(m_parts.ServiceLink, m_parts.PortalInfo, &m_window);
    m_serviceLinkWindow->show();
    m_serviceLinkWindow->raise();
}

QString TWindowOpener::AskSaveFileName(const QString &suggestedName)
{
    return QFileDialog::getSaveFileName(&m_window, QStringLiteral("Save download"), suggestedName);
}

} // namespace quarvo::client
