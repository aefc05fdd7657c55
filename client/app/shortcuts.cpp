#include "client/app/shortcuts.h"

namespace quarvo::client {

ShortcutAction ClassifyShortcut(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    if (autoRepeat)
        return ShortcutAction::None;
    // The keypad flag tells where a key sits, it is no modifier the user holds.
    const Qt::KeyboardModifiers held = modifiers & ~Qt::KeypadModifier;
    if (held == Qt::AltModifier) {
        if (key == Qt::Key_D)
            return ShortcutAction::ServiceLinkDebug;
        if (key == Qt::Key_C)
            return ShortcutAction::Swallow;
    } else if (held == Qt::NoModifier && key == Qt::Key_F5) {
        return ShortcutAction::ReloadPage;
    }
    return ShortcutAction::None;
}

} // namespace quarvo::client
