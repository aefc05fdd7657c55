#pragma once

#include "client/app/auxwindows.h"
#include "client/app/form_main.h"
#include "client/netinfo/form_networkinfo.h"

#include <QStringList>
#include <functional>
#include <memory>

namespace quarvo::client {

// Whether the network information window works while hidden, so that the program makes it at the start:
// its view settings refresh (and save) the tables by a timer or give it a tray icon of its own, or the
// store cannot be read (the window reports that when it is made).
bool NetworkInfoWindowWorksHidden();

// The program's windows, made in the program's order: the main window (its creation reads the settings
// and opens the log), then the splash screen; the message, tray, information and progress windows and
// the hidden network information window are attached to it and made when first needed (the network
// information window at once when it works while hidden). The program, its workflow tests and its
// workflow benchmark make them this one way; they go in the reverse order.
class TProgramWindows
{
public:
    // beforeCreate runs between the main window's construction and its creation (FormCreate).
    explicit TProgramWindows(const QStringList &parameters,
                             const std::function<void(TForm_Main &)> &beforeCreate = {});
    ~TProgramWindows();
    TProgramWindows(const TProgramWindows &) = delete;
    TProgramWindows &operator=(const TProgramWindows &) = delete;

    TForm_Main &main() { return *m_main; }
    TForm_Splashscreen &splash() { return *m_splash; }

private:
    // The window in `slot`, made by `make` if it is not made yet (and not once the windows go).
    template <typename Window, typename Make> Window *made(std::unique_ptr<Window> &slot, const Make &make)
    {
        if (!slot && !m_ending)
            slot.reset(make());
        return slot.get();
    }
    netinfo::TForm_networkinfo *networkInfoWindow();

    bool m_ending = false;
    std::unique_ptr<TForm_Main> m_main;
    std::unique_ptr<TForm_Message> m_message;
    std::unique_ptr<TForm_Tray> m_tray;
    std::unique_ptr<TForm_Info> m_info;
    std::unique_ptr<TFormProgress> m_progress;
    std::unique_ptr<TForm_Splashscreen> m_splash;
    std::unique_ptr<netinfo::TForm_networkinfo> m_networkInfo; // hidden until asked for
};

} // namespace quarvo::client
