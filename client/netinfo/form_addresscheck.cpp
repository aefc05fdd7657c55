/*
 * Runs one address check at a time through the IAddressCheck it is given and shows the answer. The
 * Check button and Return in either field lead to startCheck, which validates the input, locks the
 * button and calls Start. The answer comes back through a callback to showResult, which unlocks
 * the view, fills the summary and fact list and emits CheckFinished. A shared flag, cleared by the
 * destructor, stops an answer that arrives late from reaching a destroyed view.
 */
#include "client/netinfo/form_addresscheck.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace quarvo::client::netinfo {

TForm_AddressCheck::TForm_AddressCheck(IAddressCheck &check, QWidget *parent)
    : QDialog(parent), m_check(check)
{
    setObjectName(QStringLiteral("Form_AddressCheck"));
    setWindowTitle(QStringLiteral("Check address"));
    auto *layout = new QVBoxLayout(this);

    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("&Address:"), this));
    edtAddress = new QLineEdit(this);
    edtAddress->setObjectName(QStringLiteral("edtAddress"));
    edtAddress->setPlaceholderText(QStringLiteral("192.168.1.10 or fd00::10"));
    row->addWidget(edtAddress, 3);
    auto *portLabel = new QLabel(QStringLiteral("TCP &port:"), this);
    row->addWidget(portLabel);
    edtPort = new QLineEdit(this);
    edtPort->setObjectName(QStringLiteral("edtPort"));
    edtPort->setPlaceholderText(QStringLiteral("optional"));
    // The validator limits what can be typed, but QIntValidator lets intermediate input stay in
    // the field, so startCheck checks the range again.
    edtPort->setValidator(new QIntValidator(1, 65535, edtPort));
    edtPort->setMaximumWidth(90);
    row->addWidget(edtPort, 1);
    btnCheck = new QPushButton(QStringLiteral("&Check"), this);
    btnCheck->setObjectName(QStringLiteral("btnCheck"));
    btnCheck->setDefault(true);
    row->addWidget(btnCheck);
    layout->addLayout(row);
    // The row's first item is the address label, which has no variable of its own; as buddy, its
    // &A mnemonic moves the focus to the address field.
    static_cast<QLabel *>(row->itemAt(0)->widget())->setBuddy(edtAddress);
    portLabel->setBuddy(edtPort);

    lblSummary = new QLabel(this);
    lblSummary->setObjectName(QStringLiteral("lblSummary"));
    lblSummary->setWordWrap(true);
    lblSummary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont bold = lblSummary->font();
    bold.setBold(true);
    lblSummary->setFont(bold);
    layout->addWidget(lblSummary);

    memFacts = new QTextBrowser(this);
    memFacts->setObjectName(QStringLiteral("memFacts"));
    memFacts->setOpenLinks(false);
    layout->addWidget(memFacts, 1);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(btnCheck, &QPushButton::clicked, this, &TForm_AddressCheck::startCheck);
    connect(edtAddress, &QLineEdit::returnPressed, this, &TForm_AddressCheck::startCheck);
    connect(edtPort, &QLineEdit::returnPressed, this, &TForm_AddressCheck::startCheck);
    resize(720, 420);
}

// The pending callback holds its own copy of this flag, so clearing it here makes a later answer
// be dropped instead of touching destroyed widgets.
TForm_AddressCheck::~TForm_AddressCheck()
{
    *m_alive = false;
}

void TForm_AddressCheck::setSummary(const QString &text)
{
    lblSummary->setText(text);
    // A wrapped label does not make the layout give it the lines it needs by itself.
    lblSummary->setMinimumHeight(text.isEmpty() ? 0 : lblSummary->heightForWidth(lblSummary->width()));
}

// Wrapping depends on width, so after every resize the summary's minimum height is worked out
// again for the label's new width.
void TForm_AddressCheck::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    setSummary(lblSummary->text());
}

// While a check runs the fields are left as they are. Any port of 0 or below, such as the default
// -1, leaves the port field empty.
void TForm_AddressCheck::CheckAddress(const QString &address, int port)
{
    if (m_running)
        return; // the running check's answer comes first
    edtAddress->setText(address.trimmed());
    edtPort->setText(port > 0 ? QString::number(port) : QString());
    if (!address.trimmed().isEmpty())
        startCheck();
    else
        edtAddress->setFocus();
}

void TForm_AddressCheck::startCheck()
{
    if (m_running)
        return;
    const QString address = edtAddress->text().trimmed();
    if (address.isEmpty()) {
        setSummary(QStringLiteral("Enter an IPv4 or IPv6 address."));
        memFacts->clear();
        edtAddress->setFocus();
        return;
    }
    // -1 stands for no port; a filled field must parse to 1..65535, so "0" or "70000" stops here
    // with a message and the focus on the port field.
    int port = -1;
    if (!edtPort->text().trimmed().isEmpty()) {
        bool ok = false;
        port = edtPort->text().trimmed().toInt(&ok);
        if (!ok || port < 1 || port > 65535) {
            setSummary(QStringLiteral("The port must be a number from 1 to 65535."));
            memFacts->clear();
            edtPort->setFocus();
            return;
        }
    }
    // Set before Start, so an answer delivered from inside Start still finds the flag set and
    // clears it in showResult.
    m_running = true;
    btnCheck->setEnabled(false);
    setSummary(QStringLiteral("Checking %1...").arg(address));
    memFacts->clear();
    const std::shared_ptr<bool> alive = m_alive;
    m_check.Start({address, port}, [this, alive](const TAddressCheckResult &result) {
        if (*alive)
            showResult(result);
    });
}

// Each fact is escaped on its own, so a fact containing "<" shows as text and not as markup.
void TForm_AddressCheck::showResult(const TAddressCheckResult &result)
{
    m_running = false;
    btnCheck->setEnabled(true);
    setSummary(result.summary);
    QString html = QStringLiteral("<ul style=\"margin-left:-20px\">");
    for (const QString &fact : result.facts)
        html += QStringLiteral("<li style=\"margin-bottom:4px\">") + fact.toHtmlEscaped() +
                QStringLiteral("</li>");
    html += QStringLiteral("</ul>");
    memFacts->setHtml(html);
    emit CheckFinished(result);
}

} // namespace quarvo::client::netinfo
