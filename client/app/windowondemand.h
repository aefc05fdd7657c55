#pragma once

#include <QPointer>

#include <functional>
#include <utility>

namespace quarvo::client {

// A window attached as made, or made by its maker when it is first needed. The maker runs at most once:
// a window gone at the program's end is not made again.
template <typename Window> class TWindowOnDemand
{
public:
    void attach(Window *window) { m_window = window; }
    void setMaker(std::function<Window *()> make) { m_make = std::move(make); }
    // The window, made now if it is not made yet; null without one.
    Window *get()
    {
        if (!m_window && m_make)
            m_window = std::exchange(m_make, nullptr)();
        return m_window.data();
    }
    // The window if it is made, without making it.
    Window *made() const { return m_window.data(); }

private:
    QPointer<Window> m_window;
    std::function<Window *()> m_make;
};

} // namespace quarvo::client
