#include "client/app/programwindows.h"

namespace quarvo::client {

TProgramWindows::TProgramWindows(const QStringList &parameters,
                                 const std::function<void(TForm_Main &)> &beforeCreate)
    : m_main(std::make_unique<TForm_Main>(TForm_Main::Options{}))
{
    if (beforeCreate)
        beforeCreate(*m_main);
    m_main->FormCreate(parameters);
    m_message = std::make_unique<TForm_Message>(m_main.get());
    m_tray = std::make_unique<TForm_Tray>();
    m_info = std::make_unique<TForm_Info>(m_main.get());
    m_progress = std::make_unique<TFormProgress>(m_main->state().Link, m_main.get());
    m_splash = std::make_unique<TForm_Splashscreen>();
    m_main->AttachWindows(m_message.get(), m_tray.get(), m_info.get(), m_progress.get(), m_splash.get());
    // Closing it hides it again.
    m_networkInfo = std::make_unique<netinfo::TForm_networkinfo>(m_main->NetworkInfoWindowOptions());
    m_main->AttachNetworkInfoWindow(m_networkInfo.get());
}

} // namespace quarvo::client
