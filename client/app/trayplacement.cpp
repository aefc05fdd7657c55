/*
 * Places the tray window; e.g. screen 1920x1080, work area (0,0,1920,1040), window 300x200 gives
 * (1620, 840).
 */
#include "client/app/trayplacement.h"

namespace quarvo::client {

QPoint TrayWindowPosition(const QSize &screen, const QRect &workArea, const QSize &window)
{
    const int left = workArea.left() != 0 ? workArea.left() : workArea.width() - window.width();
    const int top =
        workArea.top() != 0 ? screen.height() - workArea.height() : workArea.height() - window.height();
    return {left, top};
}

} // namespace quarvo::client
