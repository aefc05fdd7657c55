#include "client/app/modalhook.h"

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
    if (const ModalHook hook = hookSlot()) {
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

} // namespace quarvo::client
