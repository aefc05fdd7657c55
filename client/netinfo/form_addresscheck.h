#pragma once

// The view of "Check address...": an address and an optional TCP port, and the check's answer in plain
// sentences (the verdict first, then the facts behind it). The check itself is whatever IAddressCheck the
// window is given.

#include "client/core/addresscheckif.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;
class QTextBrowser;

namespace quarvo::client::netinfo {

class TForm_AddressCheck : public QDialog
{
    Q_OBJECT
public:
    TForm_AddressCheck(IAddressCheck &check, QWidget *parent = nullptr);
    ~TForm_AddressCheck() override;

    // Fills in the address (and port, -1 for none) and starts the check; an empty address only shows the
    // view with the cursor in the address field.
    void CheckAddress(const QString &address, int port = -1);
    bool Running() const { return m_running; }

    QLineEdit *edtAddress = nullptr;
    QLineEdit *edtPort = nullptr;
    QPushButton *btnCheck = nullptr;
    QLabel *lblSummary = nullptr;
    QTextBrowser *memFacts = nullptr;

signals:
    void CheckFinished(const quarvo::client::TAddressCheckResult &result);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void setSummary(const QString &text);
    void startCheck();
    void showResult(const TAddressCheckResult &result);

    IAddressCheck &m_check;
    bool m_running = false;
    // Ends the answers of checks whose view is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace quarvo::client::netinfo
