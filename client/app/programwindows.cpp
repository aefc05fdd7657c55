#include "client/app/programwindows.h"

#include "client/netinfo/netinfosettings.h"

namespace quarvo::client {

bool NetworkInfoWindowWorksHidden()
{
    netinfo::TNetInfoViewSettings settings;
    return !netinfo::ReadViewSettings(settings) || settings.AutoRefresh || settings.CloseToTray;
}

TProgramWindows::TProgramWindows(const QStringList &parameters,
                                 const std::function<void(TForm_Main &)> &beforeCreate)
    : m_main(std::make_unique<TForm_Main>(TForm_Main::Options{}))
{
    if (beforeCreate)
        beforeCreate(*m_main);
    m_main->FormCreate(parameters);
    // Only the splash is shown at the start; the other windows are made when first needed.
    m_splash = std::make_unique<TForm_Splashscreen>();
    m_main->AttachWindows(nullptr, nullptr, nullptr, nullptr, m_splash.get());
    m_main->AttachWindowMakers({
        .message = [this] { return made(m_message, [this] { return new TForm_Message(m_main.get()); }); },
        .tray = [this] { return made(m_tray, [] { return new TForm_Tray(); }); },
        .info = [this] { return made(m_info, [this] { return new TForm_Info(m_main.get()); }); },
        .progress =
            [this] {
                return made(m_progress,
                            [this] { return new TFormProgress(m_main->state().Link, m_main.get()); });
            },
        // Closing it hides it again.
        .networkInfo = [this] { return networkInfoWindow(); },
    });
    if (NetworkInfoWindowWorksHidden())
        m_main->AttachNetworkInfoWindow(networkInfoWindow());
}

TProgramWindows::~TProgramWindows()
{
    // The network information window saves its view settings as it goes and may report a failure to the
    // message window; no window is made after that.
    m_networkInfo.reset();
    m_ending = true;
}

netinfo::TForm_networkinfo *TProgramWindows::networkInfoWindow()
{
    return made(m_networkInfo,
                [this] { return new netinfo::TForm_networkinfo(m_main->NetworkInfoWindowOptions()); });
}

} // namespace quarvo::client
