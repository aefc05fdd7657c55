#pragma once

// The main browser's other callbacks: console commands of the portal page, downloads of device
// configuration files, proxy and web-server authentication, script dialogs. Logic only; the engine
// wrapper calls these handlers and carries out what they answer.

#include "client/core/connectionif.h"
#include "client/core/mainstate.h"
#include "client/core/settings.h"
#include "client/core/windowroles.h"

#include <QString>

namespace quarvo::client {

class TBrowserCallbacks
{
public:
    struct Window
    {
        IMessages &messages;
        IStatusView &status;
        IBrowserView &browser;
        IWindowOpener &opener;
    };
    // The console commands start the portal info exchange and the version-2 connect.
    struct Parts
    {
        IConnectionSequence &connection;
        IMachineRoutes &routes;
    };

    TBrowserCallbacks(MainState &state, const tGlobal &settings, const Window &window, const Parts &parts);

    // Where device configuration files go (default: DataFolder()).
    void setDataFolder(const QString &folder) { m_dataFolder = folder; }

    void chrBrowserConsoleMessage(const QString &message);

    // Where a download goes: a path to save to without asking, a path chosen in the save dialog, or
    // nothing (refused or cancelled; `refusal` holds the reason shown to the user, if any).
    struct DownloadTarget
    {
        bool accept = false;
        QString path;
    };
    DownloadTarget chrBrowserBeforeDownload(const QString &suggestedName);
    enum class DownloadState
    {
        InProgress,
        Complete,
        Canceled
    };
    void chrBrowserDownloadUpdated(DownloadState state, int percentComplete);

    // A challenge; true when answered with user and password.
    bool chrBrowserGetAuthCredentials(bool isProxy, const QString &host, const QString &realm,
                                      const QString &scheme, QString &user, QString &password);

    // Script dialogs: the alert is shown and the page goes on; the confirmation's answer.
    void JsAlert(const QString &text);
    bool JsConfirm(const QString &text);

    // A value of the device request that would lead a file name out of the data folder.
    static bool UnsafeNamePart(const QString &value);

private:
    MainState &m_state;
    const tGlobal &m_settings;
    Window m_window;
    Parts m_parts;
    QString m_dataFolder;
};

} // namespace quarvo::client
