#pragma once

// The client's small windows: message window, information window, tray window, progress window, password
// dialog and splash screen. Pictures come from the images folder (ImagesFolder()).

#include "client/core/mainstate.h"

#include <QDialog>
#include <QPixmap>
#include <QTimer>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QFrame;

namespace quarvo::client {

// A picture from the images folder; a null pixmap (and a log line) when the file is missing.
QPixmap LoadPicture(const QString &fileName);
// ApplicationColor (0x00BBGGRR) as a colour.
QColor ColorFromSetting(int bgr);

// Every user message goes through here. A second message while one is open replaces its text and symbol.
class TForm_Message : public QDialog
{
    Q_OBJECT
public:
    explicit TForm_Message(QWidget *parent = nullptr);

    // kind 1: information symbol, any other kind: error symbol.
    void ShowText(const QString &text, int kind);
    QString text() const;
    bool showsInformation() const;

    QLabel *Image1; // error symbol
    QLabel *Image2; // information symbol
    QPlainTextEdit *Memtext;
    QPushButton *BitBtn1;
};

class TForm_Info : public QDialog
{
    Q_OBJECT
public:
    explicit TForm_Info(QWidget *parent = nullptr);
    // Fills the window as every showing does (contact lines, colour, version, system).
    void FormShow();
    static QStringList BuiltInContactLines();

    QFrame *Pnl_Top;
    QLabel *LblVersion;
    QLabel *LblOS;
    QLabel *LblOS2;
    QPlainTextEdit *Memo1;
    QPushButton *BtnOK;

protected:
    void showEvent(QShowEvent *event) override;
};

// The connection state in a corner of the screen: three lines, rounded, framed in ApplicationColor.
class TForm_Tray : public QWidget
{
    Q_OBJECT
public:
    explicit TForm_Tray(QWidget *parent = nullptr);
    void SetTexts(const QString &line1, const QString &line2, const QString &line3);
    // Moves the window to its place on the primary screen.
    void Place();

    QLabel *LblText1;
    QLabel *LblText2;
    QLabel *LblText3;
    QFrame *Bevel1;

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

// Shown while a connection is being made; Cancel (or Escape) asks the service link to abort.
class TFormProgress : public QDialog
{
    Q_OBJECT
public:
    explicit TFormProgress(ServiceLinkState &link, QWidget *parent = nullptr);
    void SetText(const QString &text);
    int currentFrame() const { return m_frame; }

    QLabel *Image1;
    QLabel *LblProgress;
    QPushButton *BtnCancel;

public slots:
    void reject() override; // Escape
    void BtnCancelClick();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showFrame(int frame);
    ServiceLinkState &m_link;
    QPixmap m_strip; // while shown
    bool m_stripMissing = false;
    QTimer m_animation;
    int m_frame = 0;
};

// Asks for a user name and password; created for each use.
class TForm_PWDDlg : public QDialog
{
    Q_OBJECT
public:
    explicit TForm_PWDDlg(QWidget *parent = nullptr);
    QLabel *LblDescription;
    QLineEdit *EdtUsername;
    QLineEdit *EdtPassword;
    QPushButton *Btn_OK;
    QPushButton *BitBtn1; // Cancel
};

class TForm_Splashscreen : public QDialog
{
    Q_OBJECT
public:
    explicit TForm_Splashscreen(QWidget *parent = nullptr);
    QLabel *ImgLogo;
    QLabel *LblVersion;
    QLabel *LblLoading;

protected:
    void showEvent(QShowEvent *event) override;
};

} // namespace quarvo::client
