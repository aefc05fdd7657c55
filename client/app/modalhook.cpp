/*
 * Runs the client's modal dialogs through one optional process-wide hook, kept in a function-local
 * static that SetModalHook replaces. RunModal queues the hook on a zero-delay timer before exec(),
 * so the hook runs from inside the dialog's own event loop once it is showing. The message-box
 * helpers build their boxes and show them through RunModal.
 */
#include "client/app/modalhook.h"

#include <QAbstractButton>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <cstdio>

namespace quarvo::client {

namespace {
ModalHook &hookSlot()
{
    static ModalHook hook;
    return hook;
}
} // namespace

void SetModalHook(ModalHook hook)
{
    hookSlot() = std::move(hook);
}

void InstallAutoAnswerHookFromEnvironment()
{
    // Only the exact value "1" turns auto-answering on; an unset variable or any other value
    // leaves dialogs waiting for a person.
    if (qEnvironmentVariable("QUARVO_AUTO_ANSWER") != QLatin1String("1"))
        return;
    SetModalHook([](QDialog *window) {
        std::fprintf(stderr, "MODAL: %s: %s\n", qPrintable(window->windowTitle()),
                     qPrintable(ModalText(window)));
        std::fflush(stderr);
        window->accept();
    });
}

QString ModalText(QWidget *window)
{
    if (auto *box = qobject_cast<QMessageBox *>(window))
        return box->text();
    if (auto *memo = window->findChild<QPlainTextEdit *>(QStringLiteral("Memtext")))
        return memo->toPlainText();
    return {};
}

int RunModal(QDialog &dialog)
{
    // The lambda captures its own copy of the hook, so a later SetModalHook does not change a call
    // already queued.
    if (const ModalHook hook = hookSlot()) {
        // The guard makes the hook skip a dialog destroyed or hidden before the timer fires.
        QPointer<QDialog> guard(&dialog);
        QTimer::singleShot(0, &dialog, [guard, hook] {
            if (guard && guard->isVisible())
                hook(guard.data());
        });
    }
    return dialog.exec();
}

void PlainMessageBox(QMessageBox::Icon icon, const QString &caption, const QString &text)
{
    QMessageBox box(icon, caption, text, QMessageBox::Ok);
    RunModal(box);
}

bool YesNoMessageBox(QWidget *parent, const QString &caption, const QString &text)
{
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    const int result = RunModal(box);
    // A button pressed answers; a hook that accepted the box without a button answers Yes.
    if (QAbstractButton *pressed = box.clickedButton())
        return pressed == box.button(QMessageBox::Yes);
    return result == QDialog::Accepted;
}

} // namespace quarvo::client
