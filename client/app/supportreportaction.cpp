/*
 * Saves a support report: a save dialog offers a dated zip name in the home folder, the chosen
 * name becomes the report path, and the report input is filled from the settings, the server list
 * and the main window's live state and parts. The report is then written while a wait cursor
 * shows, and the outcome is reported as an info or error message.
 */
#include "client/app/supportreportaction.h"

#include "client/app/form_main.h"
#include "client/support/supportrun.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

namespace quarvo::client {

QString WebEngineVersionText()
{
    return QStringLiteral("Qt WebEngine %1 (Chromium %2)")
        .arg(QString::fromLatin1(qWebEngineVersion()), QString::fromLatin1(qWebEngineChromiumVersion()));
}

void SaveSupportReport(TForm_Main &main, QWidget *dialogParent, const QString &madeBy)
{
    const QString offered =
        QDir::home().filePath(support::TSupportReport::DefaultFileName(QDateTime::currentDateTime()));
    // An empty result means the dialog was cancelled, and nothing is written.
    const QString chosen = QFileDialog::getSaveFileName(dialogParent, QStringLiteral("Save support report"),
                                                        offered, QStringLiteral("Zip archives (*.zip)"));
    if (chosen.isEmpty())
        return;
    const QString path = support::TSupportReport::ReportFileName(chosen);
    // The basic input carries settings and servers; the pointers set next let the report read the
    // running state, service link, virtual ports and routes, which the main window keeps alive for
    // this call.
    support::TSupportReportInput in = support::BasicReportInput(
        madeBy, WebEngineVersionText(), Global(), ServerList().data(), int(ServerList().size()));
    TClientParts &parts = main.parts();
    in.state = &main.state();
    in.link = &parts.ServiceLink;
    in.vcom = &parts.Vcom;
    in.routes = &parts.Routes;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString error;
    const bool written = support::MakeSupportReport(path, in, &error);
    // The cursor is restored before the message box so the message does not appear under a busy
    // cursor.
    QApplication::restoreOverrideCursor();
    if (written)
        main.roles().messages.ShowInfo(QStringLiteral("The support report was written to %1.").arg(path));
    else
        main.roles().messages.ShowError(QStringLiteral("The support report was not written: %1").arg(error));
}

} // namespace quarvo::client
