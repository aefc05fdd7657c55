/*
 * Builds the program's auxiliary windows: the message box, the info box, the borderless tray
 * notice, the progress dialog with its animation, the password prompt and the splash. Pictures are
 * looked up in the images folder through LoadPicture, and colours stored in the settings as BGR
 * integers become QColors through ColorFromSetting. Most dialogs place themselves with centreOn
 * when shown, and their text is filled in at show time rather than in the constructor. The
 * progress dialog does not close itself on cancel: it only raises CancelRequested in the
 * ServiceLinkState it shares with its caller, which must see the flag and hide it.
 */
#include "client/app/auxwindows.h"

#include "client/app/modalhook.h"
#include "client/app/trayplacement.h"
#include "client/core/settings.h"
#include "platform/paths.h"
#include "shared/diaglog.h"
#include "shared/osinfo.h"

#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextStream>
#include <QVBoxLayout>

namespace quarvo::client {

// Resolves the name inside ImagesFolder(); a picture that cannot be loaded is logged and comes
// back as a null pixmap, so callers get an empty label rather than a failure.
QPixmap LoadPicture(const QString &fileName)
{
    const QString path = QDir(ImagesFolder()).filePath(fileName);
    QPixmap pixmap(path);
    if (pixmap.isNull())
        WriteLog(QStringLiteral("START: [Pictures], cannot load ") + path);
    return pixmap;
}

// The lowest byte is red, the next green, the third blue; bits above 24 are ignored. Example:
// 0x0080FF gives red 255, green 128, blue 0.
QColor ColorFromSetting(int bgr)
{
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

// Centres on the owner's frame when the owner is shown, otherwise on the primary screen's
// available area (without taskbars).
static void centreOn(QWidget *window, const QWidget *owner)
{
    QRect area;
    if (owner && owner->isVisible())
        area = owner->frameGeometry();
    else if (const QScreen *screen = QGuiApplication::primaryScreen())
        area = screen->availableGeometry();
    // With no visible owner and no primary screen the area stays null and the window keeps its
    // position.
    if (!area.isNull())
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
}

// ---- TForm_Message ----

TForm_Message::TForm_Message(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("Form_Message"));
    // Children are placed at fixed pixel positions. The text area starts at x 68 and is 413 - 72 =
    // 341 wide, leaving 4 px at the right.
    setFixedSize(413, 127);
    auto *pnlSymbol = new QWidget(this);
    pnlSymbol->setObjectName(QStringLiteral("PnlSymbol"));
    pnlSymbol->setGeometry(0, 0, 64, 100);
    Image1 = new QLabel(pnlSymbol);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image2 = new QLabel(pnlSymbol);
    Image2->setObjectName(QStringLiteral("Image2"));
    for (QLabel *image : {Image1, Image2}) {
        image->setGeometry(8, 10, 48, 48);
        image->setScaledContents(true);
    }
    // Both icons sit at the same spot; ShowText shows exactly one of them, the error icon by
    // default.
    Image1->setPixmap(LoadPicture(QStringLiteral("error.png")));
    Image2->setPixmap(LoadPicture(QStringLiteral("info.png")));
    Image2->hide();

    Memtext = new QPlainTextEdit(this);
    Memtext->setObjectName(QStringLiteral("Memtext"));
    Memtext->setGeometry(68, 6, 413 - 72, 92);
    Memtext->setReadOnly(true);
    Memtext->setFrameShape(QFrame::NoFrame);
    Memtext->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memtext->setBackgroundRole(QPalette::Window);
    Memtext->viewport()->setAutoFillBackground(false);
    Memtext->setFocusPolicy(Qt::NoFocus);

    BitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setGeometry(0, 102, 413, 25);
    BitBtn1->setDefault(true);
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
}

// Kind 1 shows the information icon; any other value shows the error icon. If the box is already
// showing, only the text and icon change. Otherwise it is titled, centred and handed to RunModal.
void TForm_Message::ShowText(const QString &text, int kind)
{
    Memtext->clear();
    // Windows line ends in the texts make one line break each.
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    Memtext->setPlainText(lines);
    Image2->setVisible(kind == 1);
    Image1->setVisible(kind != 1);
    if (isVisible())
        return;
    setWindowTitle(QStringLiteral("Message from ") + ProgramName());
    centreOn(this, parentWidget());
    RunModal(*this);
}

QString TForm_Message::text() const
{
    return Memtext->toPlainText();
}
bool TForm_Message::showsInformation() const
{
    // Reads the hidden flag rather than isVisible(), so the answer holds even while the dialog
    // itself is not shown.
    return !Image2->isHidden();
}

// ---- TForm_Info ----

TForm_Info::TForm_Info(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Form_Info"));
    setWindowTitle(QStringLiteral("Info"));
    setFixedSize(242, 249);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    Pnl_Top = new QFrame(this);
    Pnl_Top->setObjectName(QStringLiteral("Pnl_Top"));
    Pnl_Top->setGeometry(0, 0, 242, 36);
    Pnl_Top->setAutoFillBackground(true);
    auto *logo = new QLabel(Pnl_Top);
    logo->setGeometry(8, 4, 84, 28);
    logo->setPixmap(LoadPicture(QStringLiteral("logo.png")).scaledToHeight(28, Qt::SmoothTransformation));

    LblVersion = new QLabel(this);
    LblVersion->setObjectName(QStringLiteral("LblVersion"));
    LblVersion->setGeometry(10, 44, 222, 20);
    QFont bold = LblVersion->font();
    bold.setBold(true);
    LblVersion->setFont(bold);
    LblOS = new QLabel(this);
    LblOS->setObjectName(QStringLiteral("LblOS"));
    LblOS->setGeometry(10, 66, 222, 18);
    LblOS2 = new QLabel(this);
    LblOS2->setObjectName(QStringLiteral("LblOS2"));
    LblOS2->setGeometry(10, 84, 222, 18);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setGeometry(10, 108, 222, 98);
    Memo1->setReadOnly(true);
    Memo1->setFrameShape(QFrame::NoFrame);
    Memo1->setFocusPolicy(Qt::NoFocus);
    // Preset with the built-in lines; FormShow replaces them with the file's contents when that
    // file can be read.
    Memo1->setPlainText(BuiltInContactLines().join(QLatin1Char('\n')));

    BtnOK = new QPushButton(QStringLiteral("OK"), this);
    BtnOK->setObjectName(QStringLiteral("BtnOK"));
    BtnOK->setGeometry(81, 214, 80, 26);
    BtnOK->setDefault(true);
    connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
}

QStringList TForm_Info::BuiltInContactLines()
{
    return {QStringLiteral("Veltrana GmbH"), QStringLiteral("Example Street 1"),
            QStringLiteral("12345 Example Town"), QStringLiteral("support@example.com"),
            QStringLiteral("www.example.com")};
}

// Re-read on every show, so edits to man_addr.txt and to the application colour appear the next
// time the box opens. If the file is missing or cannot be opened, the built-in lines are used.
void TForm_Info::FormShow()
{
    QFile contacts(paths::programFolder() + QStringLiteral("/man_addr.txt"));
    if (contacts.exists() && contacts.open(QIODevice::ReadOnly)) {
        QString text = QString::fromUtf8(contacts.readAll());
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        // Only one trailing newline is dropped, so a file ending in "\n\n" still shows an empty
        // last line.
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        Memo1->setPlainText(text);
    } else {
        Memo1->setPlainText(BuiltInContactLines().join(QLatin1Char('\n')));
    }
    QPalette pal = Pnl_Top->palette();
    pal.setColor(QPalette::Window, ColorFromSetting(Global().ApplicationColor));
    Pnl_Top->setPalette(pal);
    LblVersion->setText(ProgramName() + QStringLiteral(", ") + VersionCaption);
    LblOS->setText(OsDescription());
    // Shows the build number and the service pack's major and minor parts, e.g. " (19045-0-0)".
    LblOS2->setText(QStringLiteral(" (%1-%2-%3)")
                        .arg(TOSInfo::BuildNumber())
                        .arg(TOSInfo::ServicePackMajor())
                        .arg(TOSInfo::ServicePackMinor()));
}

void TForm_Info::showEvent(QShowEvent *event)
{
    FormShow();
    // Always centred on the screen, never on the parent.
    centreOn(this, nullptr);
    QDialog::showEvent(event);
}

// ---- TForm_Tray ----

TForm_Tray::TForm_Tray(QWidget *parent)
    : QWidget(parent,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
{
    setObjectName(QStringLiteral("Form_Tray"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(199, 90);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    QFont small = font();
    small.setPixelSize(11);
    setFont(small);

    LblText1 = new QLabel(this);
    LblText1->setObjectName(QStringLiteral("LblText1"));
    LblText1->setGeometry(10, 6, 179, 15);
    LblText2 = new QLabel(this);
    LblText2->setObjectName(QStringLiteral("LblText2"));
    LblText2->setGeometry(10, 22, 179, 15);
    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(8, 39, 183, 3);
    LblText3 = new QLabel(this);
    LblText3->setObjectName(QStringLiteral("LblText3"));
    LblText3->setGeometry(10, 43, 179, 44);
    LblText3->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // The window's shape: a rounded rectangle with 20 x 20 corner ellipses.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, width(), height()), 10, 10);
    // The mask is a polygon, so its edge is not smoothed; paintEvent draws an antialiased border
    // just inside it.
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

// Only the third label (44 px tall) has room for several lines, so only its line ends are
// converted. The window is placed again after each change.
void TForm_Tray::SetTexts(const QString &line1, const QString &line2, const QString &line3)
{
    LblText1->setText(line1);
    LblText2->setText(line2);
    QString third = line3;
    third.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    LblText3->setText(third);
    Place();
}

// TrayWindowPosition works in coordinates relative to the screen. The available area is shifted by
// the screen's top-left, and the result is shifted back. Example: a screen at (1920, 0) with a
// full-height work area passes a work area at (0, 0). Without a primary screen the window stays
// put.
void TForm_Tray::Place()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect full = screen->geometry();
    const QRect work = screen->availableGeometry().translated(-full.topLeft());
    move(full.topLeft() + TrayWindowPosition(full.size(), work, size()));
}

void TForm_Tray::showEvent(QShowEvent *event)
{
    Place();
    QWidget::showEvent(event);
}

// The 2 px border in the application colour is inset by 1 px so the pen stays inside the widget.
// Its radius of 9 follows the mask's 10.
void TForm_Tray::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ColorFromSetting(Global().ApplicationColor), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), 9, 9);
}

// ---- TFormProgress ----

TFormProgress::TFormProgress(ServiceLinkState &link, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      m_link(link)
{
    setObjectName(QStringLiteral("FormProgress"));
    setWindowTitle(ProgramName());
    setFixedSize(460, 199);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(0, 0, 200, 199);
    Image1->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    LblProgress = new QLabel(this);
    LblProgress->setObjectName(QStringLiteral("LblProgress"));
    LblProgress->setGeometry(208, 12, 240, 136);
    LblProgress->setAlignment(Qt::AlignCenter);
    LblProgress->setWordWrap(true);

    BtnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    BtnCancel->setObjectName(QStringLiteral("BtnCancel"));
    BtnCancel->setGeometry(288, 158, 84, 27);
    connect(BtnCancel, &QPushButton::clicked, this, &TFormProgress::BtnCancelClick);

    // Every 150 ms the next of five frames is shown, cycling 0 to 4. The strip holds 200 px wide
    // frames side by side, so frame 3 is the slice from x 600 to 800.
    m_animation.setInterval(150);
    connect(&m_animation, &QTimer::timeout, this, [this] { showFrame((m_frame + 1) % 5); });
}

void TFormProgress::showFrame(int frame)
{
    m_frame = frame;
    // With no strip loaded the label keeps whatever it holds; after a hide that is nothing.
    if (!m_strip.isNull())
        Image1->setPixmap(m_strip.copy(frame * 200, 0, 200, 200));
}

void TFormProgress::SetText(const QString &text)
{
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    LblProgress->setText(lines);
}

// Only sets the shared flag; the dialog stays open until its owner reacts to CancelRequested.
void TFormProgress::BtnCancelClick()
{
    m_link.CancelRequested = true;
}
// Escape and the window's close both go through reject(); overriding it turns them into a cancel
// request instead of closing the dialog.
void TFormProgress::reject()
{
    BtnCancelClick();
}

void TFormProgress::showEvent(QShowEvent *event)
{
    // The animation's strip (800 kB as a pixmap) is held only while the window shows; a missing picture
    // is reported once.
    if (m_strip.isNull() && !m_stripMissing) {
        m_strip = LoadPicture(QStringLiteral("progress.png"));
        // A missing picture sets m_stripMissing for good, so later shows neither retry the load
        // nor log it again.
        m_stripMissing = m_strip.isNull();
    }
    // Resumes at the frame shown last instead of restarting at frame 0.
    showFrame(m_frame);
    centreOn(this, parentWidget());
    m_animation.start();
    QDialog::showEvent(event);
}

void TFormProgress::hideEvent(QHideEvent *event)
{
    m_animation.stop();
    // Dropping the strip on hide frees its memory; the next show loads it again.
    m_strip = QPixmap();
    Image1->clear();
    QDialog::hideEvent(event);
}

// ---- TForm_PWDDlg ----

TForm_PWDDlg::TForm_PWDDlg(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("Form_PWDDlg"));
    setWindowTitle(QStringLiteral("Authentication required"));
    LblDescription = new QLabel(this);
    LblDescription->setObjectName(QStringLiteral("LblDescription"));
    LblDescription->setWordWrap(true);
    EdtUsername = new QLineEdit(this);
    EdtUsername->setObjectName(QStringLiteral("EdtUsername"));
    EdtPassword = new QLineEdit(this);
    EdtPassword->setObjectName(QStringLiteral("EdtPassword"));
    EdtPassword->setEchoMode(QLineEdit::Password);
    Btn_OK = new QPushButton(QStringLiteral("OK"), this);
    Btn_OK->setObjectName(QStringLiteral("Btn_OK"));
    Btn_OK->setDefault(true);
    BitBtn1 = new QPushButton(QStringLiteral("Cancel"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    connect(Btn_OK, &QPushButton::clicked, this, &QDialog::accept);
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::reject);

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Username"), EdtUsername);
    form->addRow(QStringLiteral("Password"), EdtPassword);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Btn_OK);
    buttons->addWidget(BitBtn1);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(LblDescription);
    layout->addLayout(form);
    layout->addLayout(buttons);
    // Unlike the other windows this one is laid out by layouts, so its height follows the
    // description's wrapped text.
    setMinimumWidth(340);
}

// ---- TForm_Splashscreen ----

TForm_Splashscreen::TForm_Splashscreen(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("Form_Splashscreen"));
    setWindowTitle(QStringLiteral("Vanterm"));
    setFixedSize(360, 190);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    ImgLogo = new QLabel(this);
    ImgLogo->setObjectName(QStringLiteral("ImgLogo"));
    ImgLogo->setGeometry(20, 16, 320, 96);
    // The splash names its picture below the program folder itself.
    ImgLogo->setPixmap(QPixmap(paths::programFolder() + QStringLiteral("/images/logo.png")));
    LblVersion = new QLabel(this);
    LblVersion->setObjectName(QStringLiteral("LblVersion"));
    LblVersion->setGeometry(20, 122, 320, 20);
    LblVersion->setAlignment(Qt::AlignCenter);
    LblLoading = new QLabel(QStringLiteral("Loading ..."), this);
    LblLoading->setObjectName(QStringLiteral("LblLoading"));
    LblLoading->setGeometry(20, 150, 320, 20);
    LblLoading->setAlignment(Qt::AlignCenter);
}

void TForm_Splashscreen::showEvent(QShowEvent *event)
{
    // The version line is set at show time, so a ProgramName() assigned after construction still
    // appears.
    LblVersion->setText(ProgramName() + QStringLiteral(", ") + VersionCaption);
    centreOn(this, nullptr);
    QDialog::showEvent(event);
}

} // namespace quarvo::client
