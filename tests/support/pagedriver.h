#pragma once

#include "client/app/form_main.h"

#include <QString>
#include <QVariant>
#include <chrono>

// The portal page in the main window's web view, driven as a user would: a script run in the page, a wait
// for a page that has finished loading, a click on one of its elements.
namespace quarvo::test {

// The script's value, or an invalid value when the page gave none within 10 s.
QVariant runInPage(client::TForm_Main &main, const QString &script);
// True once the main frame shows a page whose address contains the text, has finished loading and whose
// document has the element (so not the previous page still shown).
bool waitForPage(client::TForm_Main &main, const QString &addressContains, const QString &elementSelector,
                 std::chrono::milliseconds deadline);
// Clicks the first element the selector finds; false when there is none.
bool clickInPage(client::TForm_Main &main, const QString &selector);

} // namespace quarvo::test
