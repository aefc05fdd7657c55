#pragma once

#include <QMessageBox>
#include <functional>

class QDialog;
class QWidget;

namespace quarvo::client {

// Test hook for modal windows: called once a modal window of the client is showing, from inside its event
// loop, so a test can look at it and answer it (accept(), reject(), or fill its fields first). Unset: the
// windows wait for a person. With QUARVO_AUTO_ANSWER=1 in the environment the program installs a hook that
// writes "MODAL: <caption>: <text>" to stderr and accepts every modal window.
using ModalHook = std::function<void(QDialog *window)>;
void SetModalHook(ModalHook hook);
void InstallAutoAnswerHookFromEnvironment();

// Runs a dialog modally (with the hook); returns its result.
int RunModal(QDialog &dialog);
// The runtime's plain message box with one OK button (with the hook).
void PlainMessageBox(QMessageBox::Icon icon, const QString &caption, const QString &text);
// A warning with the buttons Yes and No (with the hook, whose accept() answers Yes); true for Yes.
bool YesNoMessageBox(QWidget *parent, const QString &caption, const QString &text);
// The text a modal window shows (message box text or message memo), for the hook and tests.
QString ModalText(QWidget *window);

} // namespace quarvo::client
