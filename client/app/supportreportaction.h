#pragma once

// "Save support report..." of the main window's info menu and the network window's File menu: asks for
// the file, makes the report with the running client's state and tells how it went.

class QWidget;
class QString;

namespace quarvo::client {

class TForm_Main;

void SaveSupportReport(TForm_Main &main, QWidget *dialogParent, const QString &madeBy);

// The web engine's version text for the report.
QString WebEngineVersionText();

} // namespace quarvo::client
