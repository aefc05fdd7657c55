#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

namespace quarvo::client {

// Where the tray window goes: with W x H the screen, (WL, WT, WW, WH) the work area and w x h the window,
// Left = WL when WL != 0, else WW - w; Top = H - WH when WT != 0, else WH - h. That is the bottom-right
// corner with the taskbar at the bottom or right, the top edge under a top taskbar, the left edge beside a
// left one. Geometry relative to the screen's origin.
QPoint TrayWindowPosition(const QSize &screen, const QRect &workArea, const QSize &window);

} // namespace quarvo::client
