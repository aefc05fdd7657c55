#pragma once

#include <Qt>

namespace quarvo::client {

// The main window's keyboard shortcuts, handled before normal key processing.
enum class ShortcutAction
{
    None,             // not a shortcut: normal key processing
    ServiceLinkDebug, // Alt+D: the service link's debug window
    Swallow,          // Alt+C: consumed, nothing happens
    ReloadPage,       // F5: reload the browser's page
};

// Only a single key press (not a repeat) with no other modifier counts.
ShortcutAction ClassifyShortcut(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat);

} // namespace quarvo::client
