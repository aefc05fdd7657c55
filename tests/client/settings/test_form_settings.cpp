// The dialog "Settings" on the offscreen platform, driven through its controls, with the settings file, the
// machine store and the OpenVPN configuration folder in a temporary root. Screenshots of each tab go to
// <build>/screenshots for a person to look at.
#include "client/core/comports.h"
#include "client/settings/form_settings.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/support/fakeroles.h"
#include "tests/support/testsupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace quarvo;
using namespace quarvo::client;
using quarvo::test::readFile;
using quarvo::test::writeFile;

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Key in the machine store under which the configuration folder path is kept.
const QString RegPath = QStringLiteral("\\Software\\Veltrana\\Vanterm");

// section/key -> value of an INI file, to compare a file before and after.
QMap<QString, QString> iniValues(const QByteArray &bytes)
{
    QMap<QString, QString> values;
    QString section;
    // Each line is trimmed. A "[X]" line sets the section, and a key=value line is stored as
    // "section/key". For example, "[GENERAL]" followed by "port=2" gives "GENERAL/port" = "2".
    // Lines with no '=' or starting with '=' are skipped, and keys before any section come out as
    // "/key".
    for (const QString &raw : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.startsWith(QLatin1Char('[')))
            section = line.mid(1, line.size() - 2);
        else if (const qsizetype eq = line.indexOf(QLatin1Char('=')); eq > 0)
            values.insert(section + QLatin1Char('/') + line.left(eq), line.mid(eq + 1));
    }
    return values;
}

// A key counts as changed when its value differs or it did not exist before ("<absent>" stands in
// for a missing value); keys that disappeared are added too. The result is sorted, so it can be
// compared with a fixed list.
QStringList changedKeys(const QMap<QString, QString> &before, const QMap<QString, QString> &after)
{
    QStringList keys;
    for (auto it = after.begin(); it != after.end(); ++it)
        if (before.value(it.key(), QStringLiteral("<absent>")) != it.value())
            keys << it.key();
    for (auto it = before.begin(); it != before.end(); ++it)
        if (!after.contains(it.key()))
            keys << it.key();
    keys.sort();
    return keys;
}

class SettingsDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Defaults for the global settings and the server list, so no state carries over from
        // another test.
        Global() = tGlobal();
        ServerList() = tServerList();
        ProgramName() = QStringLiteral("Vanterm");
        // Settings errors and every message box text (through FakeMessages) land in calls, each
        // with a prefix naming its kind.
        SetSettingsErrorHandler([this](const QString &m) { calls << "SettingsError: " + m; });
        // Which COM numbers exist is answered from existing, which a test sets before showing the
        // dialog.
        SetComPortExistsHook([this](int n) { return existing.count(n) > 0; });
        folder = root("/etc/openvpn/quarvo");
        ASSERT_TRUE(QDir().mkpath(folder));
        RegistryKey key(Hive::LocalMachine);
        ASSERT_TRUE(key.openKey(RegPath, true));
        // The import and the server file list read the configuration folder from this value.
        ASSERT_TRUE(key.writeString("ovpn_config_path", folder));
        ASSERT_TRUE(writeFile(folder + "/site.ovpn", "remote site\n"));
        ASSERT_TRUE(writeFile(folder + "/lab.ovpn", "remote lab\n"));
        ASSERT_TRUE(QDir().mkpath(folder + "/keys.ovpn")); // a folder is not a server file
        // Two servers in slots 0 and 1; only slot 0 has a web port.
        writeIni("[GENERAL]\nuse_proxy=none\nport=2\nport_choice=0\nVCOM1_name=COM3\nVCOM2_name=COM4\n"
                 "[SERVER0]\nname=Lab\nservername=vpn.example.com\ncheckip=192.0.2.1\nusername=tech1\n"
                 "serverfile=lab.ovpn\nversion=1\nwebport=10443\n"
                 "[SERVER1]\nname=Site\nservername=site.example.com\ncheckip=192.0.2.2\nusername=tech2\n"
                 "serverfile=site.ovpn\nversion=2\n");
        LoadSettings(Global(), ServerList());
        // The password is set only in memory. The save below writes it, so SERVER0/password is in
        // the file.
        ServerList()[0].password = "Lab-Pass-1";
        // The file as the writer leaves it, so that a comparison shows only what the dialog changed.
        ASSERT_TRUE(SaveSettings(Global(), ServerList()));
        // The dialog works on the global settings and the global server list, and reports through
        // messages.
        dialog = std::make_unique<TForm_settings>(Global(), ServerList(), messages);
    }
    void TearDown() override
    {
        // The dialog goes first, while the hooks it may call are still installed; the hooks
        // capture this.
        dialog.reset();
        SetComPortExistsHook({});
        SetSettingsErrorHandler({});
    }

    void writeIni(const QByteArray &text) { ASSERT_TRUE(writeFile(SettingsFilePath(), text)); }
    void show()
    {
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    }
    void reopen()
    {
        // Hide and show again, so the showing reads the globals a test has just set.
        dialog->hide();
        show();
    }
    QStringList rowNames() const
    {
        QStringList names;
        for (int r = 0; r < dialog->LV_Servers->rowCount(); ++r)
            names << dialog->LV_Servers->item(r, 0)->text();
        return names;
    }
    // A real mouse click on the centre of the cell in column 0, so the selection handlers run as
    // they do for a user.
    void clickRow(int row)
    {
        QTableWidget *list = dialog->LV_Servers;
        const QRect cell = list->visualRect(list->model()->index(row, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
    }
    // Empty defaults clear the optional fields; the user name is left as it is.
    void setFields(const QString &name, const QString &server, const QString &checkip = {},
                   const QString &password = {}, const QString &repeat = {})
    {
        dialog->Edt_Name->setText(name);
        dialog->Edt_Server->setText(server);
        dialog->Edt_Checkip->setText(checkip);
        dialog->Edt_Password->setText(password);
        dialog->Edt_RepeatPassword->setText(repeat);
    }
    void saveShot(const QString &name)
    {
        const QString shots = QDir::cleanPath(qEnvironmentVariable("QUARVO_BIN_DIR") + "/../screenshots");
        QDir().mkpath(shots);
        const QPixmap shot = dialog->grab();
        ASSERT_FALSE(shot.isNull());
        EXPECT_TRUE(shot.save(shots + "/settings_" + name + ".png"));
    }

    test::ScopedRoot root;
    QString folder;
    QStringList calls;
    test::FakeMessages messages{calls};
    // COM numbers the hook reports as existing.
    std::set<int> existing;
    std::unique_ptr<TForm_settings> dialog;
};

TEST_F(SettingsDialog, ShowRulesForProxyPortAndVersion)
{
    struct Row
    {
        const char *useProxy;
        int portChoice;
        const char *version;
        // Pointer to the member that should be the only checked button.
        QRadioButton *TForm_settings::*proxyChecked; // null: none of the three
        QRadioButton *TForm_settings::*portChecked;
        bool portsEnabled;
        const char *versionShown;
    };
    using F = TForm_settings;
    // Showings in order: an unknown value leaves the buttons as the showing before left them.
    const Row rows[] = {
        {"none", 0, "1", &F::RBtnnoproxy, &F::Rbtn_Portlist, true, "1"},
        {"auto", 1, "2", &F::Rbtnuseautoproxy, &F::Rbtn_port_auto, false, "2"},
        {"static", 0, "3", &F::RBtnproxysettings, &F::Rbtn_Portlist, true, ""},
        {"Static", 7, "", &F::RBtnproxysettings, &F::Rbtn_Portlist, true, ""},
        {"auto", 1, "1", &F::Rbtnuseautoproxy, &F::Rbtn_port_auto, false, "1"},
        {"", -1, "2", &F::Rbtnuseautoproxy, &F::Rbtn_port_auto, false, "2"},
    };
    // The rows run in order on one dialog. "Static" in row 4, and "" with -1 in row 6, are values
    // no button stands for, so row 4 keeps row 3's buttons and row 6 keeps row 5's. Versions "3"
    // and "" show an empty text. port 1 shows "TCP 80" each time.
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.useProxy) + " / " + std::to_string(row.portChoice));
        Global().use_proxy = row.useProxy;
        Global().port_choice = row.portChoice;
        Global().ServerVersion = row.version;
        Global().port = 1;
        reopen();
        for (auto b : {&F::RBtnnoproxy, &F::Rbtnuseautoproxy, &F::RBtnproxysettings})
            EXPECT_EQ((dialog.get()->*b)->isChecked(), b == row.proxyChecked);
        for (auto b : {&F::Rbtn_Portlist, &F::Rbtn_port_auto})
            EXPECT_EQ((dialog.get()->*b)->isChecked(), b == row.portChecked);
        // The port list is enabled only with the port list button checked.
        EXPECT_EQ(dialog->CBX_ports->isEnabled(), row.portsEnabled);
        EXPECT_EQ(dialog->CBX_ports->currentText(), "TCP 80");
        EXPECT_EQ(dialog->CbxServerversion->currentText(), row.versionShown);
        // Each showing starts on the server list page with no row selected, so Edit and Delete are
        // off.
        EXPECT_EQ(dialog->PageControl->currentWidget(), dialog->TbsServerlist);
        EXPECT_FALSE(dialog->Btn_Edit->isEnabled());
        EXPECT_FALSE(dialog->Btn_Delete->isEnabled());
    }
    // The port buttons switch the list on and off.
    dialog->Rbtn_Portlist->click();
    EXPECT_TRUE(dialog->CBX_ports->isEnabled());
    dialog->Rbtn_port_auto->click();
    EXPECT_FALSE(dialog->CBX_ports->isEnabled());
}

TEST_F(SettingsDialog, ComPortListsLeaveOutExistingPortsExceptTheCurrentOne)
{
    struct Row
    {
        std::set<int> existing;
        const char *name1, *name2;
        bool present1, present2;
        // Row 2: COM1, COM3 and COM4 exist. List 1 keeps COM3, its own current port, and drops
        // COM1 and COM4; list 2 keeps COM4 and drops COM1 and COM3.
        QStringList first1, first2; // the first items of each list
        const char *selected1, *selected2;
    };
    const Row rows[] = {
        {{}, "COM3", "COM4", true, true, {"COM1", "COM2", "COM3"}, {"COM1", "COM2", "COM3"}, "COM3", "COM4"},
        // COM3 and COM4 are taken by this program's own ports: each list keeps its own one.
        {{1, 3, 4},
         "COM3",
         "COM4",
         true,
         false,
         {"COM2", "COM3", "COM5"},
         {"COM2", "COM4", "COM5"},
         "COM3",
         "COM4"},
        // No number (or one that exists) selects the first free name.
        {{1, 2},
         "COM0",
         "COM9x",
         false,
         true,
         {"COM3", "COM4", "COM5"},
         {"COM3", "COM4", "COM5"},
         "COM3",
         "COM3"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name1) + "," + row.name2);
        existing = row.existing;
        Global().VCOM1_name = row.name1;
        Global().VCOM2_name = row.name2;
        Global().VCOM1_present = row.present1;
        Global().VCOM2_present = row.present2;
        reopen();
        QStringList items1, items2;
        for (int i = 0; i < 3; ++i)
            items1 << dialog->CB_VCOM1->itemText(i), items2 << dialog->CB_VCOM2->itemText(i);
        EXPECT_EQ(items1, row.first1);
        EXPECT_EQ(items2, row.first2);
        // 255 names less the existing ones, plus the current one when it exists and is kept. For
        // the three rows: 255, then 255 - 3 + 1 = 253, then "COM0" gives number 0, which is not in
        // {1, 2}, so 255 - 2 = 253.
        EXPECT_EQ(dialog->CB_VCOM1->count(),
                  255 - int(row.existing.size()) +
                      (row.existing.count(QString(row.name1).mid(3).toInt()) ? 1 : 0));
        EXPECT_EQ(dialog->CB_VCOM1->currentText(), row.selected1);
        EXPECT_EQ(dialog->CB_VCOM2->currentText(), row.selected2);
        // present1 decides whether all six widgets of port 1 show; present2 does the same for port
        // 2.
        for (QWidget *w :
             {static_cast<QWidget *>(dialog->Lbl_physport1), static_cast<QWidget *>(dialog->Lbl_nw_port1),
              static_cast<QWidget *>(dialog->Edt_Port1), static_cast<QWidget *>(dialog->Bvl1),
              static_cast<QWidget *>(dialog->CB_VCOM1), static_cast<QWidget *>(dialog->CbxInactiveCOM1)})
            EXPECT_EQ(!w->isHidden(), row.present1);
        for (QWidget *w :
             {static_cast<QWidget *>(dialog->Lbl_physport2), static_cast<QWidget *>(dialog->Lbl_nw_port2),
              static_cast<QWidget *>(dialog->Edt_Port2), static_cast<QWidget *>(dialog->Bvl2),
              static_cast<QWidget *>(dialog->CB_VCOM2), static_cast<QWidget *>(dialog->CbxInactiveCOM2)})
            EXPECT_EQ(!w->isHidden(), row.present2);
    }
}

TEST_F(SettingsDialog, ListServerFilesAndPasswordsStayHidden)
{
    show();
    EXPECT_EQ(dialog->windowTitle(), "Settings");
    EXPECT_EQ(rowNames(), (QStringList{"Lab", "Site"}));
    QStringList files;
    // Only the two .ovpn files are listed, not the keys.ovpn folder, and none is selected before a
    // row is clicked.
    for (int i = 0; i < dialog->CbxServerfiles->count(); ++i)
        files << dialog->CbxServerfiles->itemText(i);
    EXPECT_EQ(files, (QStringList{"lab.ovpn", "site.ovpn"}));
    EXPECT_EQ(dialog->CbxServerfiles->currentIndex(), -1);
    EXPECT_TRUE(dialog->Edt_WEBPort->isHidden());

    clickRow(0);
    EXPECT_EQ(dialog->Edt_Name->text(), "Lab");
    EXPECT_EQ(dialog->Edt_Server->text(), "vpn.example.com");
    EXPECT_EQ(dialog->Edt_Checkip->text(), "192.0.2.1");
    EXPECT_EQ(dialog->Edt_Username->text(), "tech1");
    // The password comes from the in-memory list; Site has none, so row 1 shows it empty.
    EXPECT_EQ(dialog->Edt_Password->text(), "Lab-Pass-1");
    EXPECT_EQ(dialog->Edt_RepeatPassword->text(), "Lab-Pass-1");
    EXPECT_EQ(dialog->CbxServerfiles->currentText(), "lab.ovpn");
    EXPECT_EQ(dialog->CbxServerversion->currentText(), "1");
    EXPECT_TRUE(dialog->Btn_Edit->isEnabled());
    EXPECT_TRUE(dialog->Btn_Delete->isEnabled());
    clickRow(1);
    EXPECT_EQ(dialog->CbxServerversion->currentText(), "2");
    EXPECT_EQ(dialog->Edt_Password->text(), "");

    // Password fields echo stars; the list has no text of a password anywhere.
    for (QLineEdit *edit : {dialog->Edt_Password, dialog->Edt_RepeatPassword, dialog->EdtPassword})
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    // The style in use draws '*' as the password character.
    EXPECT_EQ(
        dialog->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, dialog->Edt_Password),
        '*');
    for (int r = 0; r < dialog->LV_Servers->rowCount(); ++r)
        for (int c = 0; c < dialog->LV_Servers->columnCount(); ++c)
            EXPECT_FALSE(dialog->LV_Servers->item(r, c)->text().contains("Lab-Pass")) << r << "," << c;
    QHeaderView *header = dialog->LV_Servers->horizontalHeader();
    // Columns 5 and 6 are one pixel wide, and column 6 cannot be resized. Column 5 still holds the
    // version, "2" for Site.
    EXPECT_EQ(header->sectionSize(5), 1);
    EXPECT_EQ(header->sectionSize(6), 1);
    EXPECT_EQ(header->sectionResizeMode(6), QHeaderView::Fixed);
    EXPECT_EQ(dialog->LV_Servers->item(1, 5)->text(), "2");
}

TEST_F(SettingsDialog, ChecksInTheirOrderAndUniqueNames)
{
    Global().vpnServerCheckIP = "192.0.2.99";
    show();
    struct Row
    {
        QString name, server, checkip, password, repeat;
        QString message;                   // empty: added
        QString repeatAfter, checkipAfter; // the fields afterwards
    };
    // Expected error text, byte for byte, including the line break sequence.
    const QString passwords =
        "ShowError: The repeated password is not identical to the first password.\r\nPlease try again!";
    const Row rows[] = {
        {"", "", "", "a", "b", passwords, "", ""},
        {"", "", "", "a", "a", "ShowError: You must specifiy a server name.", "a", ""},
        {"", "s.example.com", "", "a", "a", "ShowError: You must specifiy a name for the list entry.", "a",
         ""},
        {"Lab", "s.example.com", "", "", "", "ShowError: The name of the list entry must be unique!", "",
         "192.0.2.99"},
        {"lab", "s.example.com", "", "p", "p", "", "p", "192.0.2.99"},
        {"Lab ", "t.example.com", "198.51.100.1", "", "", "", "", "198.51.100.1"},
    };
    QStringList expectedRows = {"Lab", "Site"};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString() + "/" + row.message.toStdString());
        calls.clear();
        setFields(row.name, row.server, row.checkip, row.password, row.repeat);
        dialog->Btn_Add->click();
        EXPECT_EQ(calls, row.message.isEmpty() ? QStringList() : QStringList{row.message});
        EXPECT_EQ(dialog->Edt_RepeatPassword->text(), row.repeatAfter);
        EXPECT_EQ(dialog->Edt_Checkip->text(), row.checkipAfter);
        EXPECT_EQ(dialog->Edt_Password->text(), row.password);
        EXPECT_EQ(dialog->Edt_Name->text(), row.name);
        if (row.message.isEmpty())
            expectedRows << row.name;
        EXPECT_EQ(rowNames(), expectedRows);
    }
    // The first successful Add fills slot 2, the first free slot; empty file, version and web port
    // fields stay empty.
    const tServer &added = dialog->Editor().WorkingCopy()[2];
    EXPECT_EQ(added.name, "lab");
    EXPECT_EQ(added.password, "p");
    EXPECT_EQ(added.checkip, "192.0.2.99");
    EXPECT_EQ(added.serverfile, ""); // no file chosen
    EXPECT_EQ(added.version, "");    // no version chosen
    EXPECT_EQ(added.webport, "");
    EXPECT_EQ(ServerList()[2].name, ""); // only the working copy changes

    // Save runs the same checks.
    clickRow(0);
    calls.clear();
    dialog->Edt_Server->clear();
    // Btn_Edit is Save. Its refusal leaves the working copy as it was.
    dialog->Btn_Edit->click();
    EXPECT_EQ(calls, QStringList{"ShowError: You must specifiy a server name."});
    EXPECT_EQ(dialog->Editor().WorkingCopy()[0].servername, "vpn.example.com");
}

TEST_F(SettingsDialog, SaveMayDuplicateANameAndDeleteFreesItsSlot)
{
    show();
    // Save takes the fields into the selected entry, even under a name another entry has.
    clickRow(1);
    dialog->Edt_Name->setText("Lab");
    dialog->Edt_Username->setText("tech9");
    dialog->CbxServerversion->setCurrentIndex(0);
    dialog->Btn_Edit->click();
    EXPECT_EQ(calls, QStringList());
    EXPECT_EQ(rowNames(), (QStringList{"Lab", "Lab"}));
    // Saving rebuilds the list, which leaves no row selected, so both buttons turn off.
    EXPECT_FALSE(dialog->Btn_Edit->isEnabled());
    EXPECT_FALSE(dialog->Btn_Delete->isEnabled());
    // A reference to the editor's working copy, read again after the later changes.
    const tServerList &work = dialog->Editor().WorkingCopy();
    EXPECT_EQ(work[1].username, "tech9");
    EXPECT_EQ(work[1].version, "1");
    EXPECT_EQ(work[0].username, "tech1"); // the first entry of that name is untouched
    // Without a selected row (the list was rebuilt) Save and Delete say so.
    calls.clear();
    // The click handlers are called directly, since the disabled buttons take no click.
    dialog->Btn_EditClick();
    dialog->Btn_DeleteClick();
    EXPECT_EQ(calls, (QStringList{"ShowError: You must first select a server from the list!",
                                  "ShowError: You must first select a server from the list!"}));

    // Deleting the second "Lab" removes that row's entry; the next Add fills its slot.
    setFields("Third", "third.example.com");
    dialog->Btn_Add->click();
    EXPECT_EQ(rowNames(), (QStringList{"Lab", "Lab", "Third"}));
    clickRow(1);
    // Deleting row 1 clears slot 1 to an empty name. Rows skip empty slots, and the next Add takes
    // the lowest free slot, so the rows follow slot order: Lab, Fourth, Third.
    dialog->Btn_Delete->click();
    EXPECT_EQ(rowNames(), (QStringList{"Lab", "Third"}));
    EXPECT_EQ(work[0].username, "tech1");
    EXPECT_EQ(work[1].name, "");
    EXPECT_EQ(work[2].name, "Third");
    setFields("Fourth", "fourth.example.com");
    dialog->Btn_Add->click();
    EXPECT_EQ(work[1].name, "Fourth");
    EXPECT_EQ(rowNames(), (QStringList{"Lab", "Fourth", "Third"}));
}

TEST_F(SettingsDialog, AddingA65thEntryIsRefused)
{
    // Every one of the ServerSlots slots gets a name, so no slot is free.
    for (int n = 0; n < ServerSlots; ++n) {
        ServerList()[n].name = "Entry " + QString::number(n);
        ServerList()[n].servername = "vpn.example.com";
    }
    show();
    ASSERT_EQ(dialog->LV_Servers->rowCount(), ServerSlots);
    setFields("Entry 64", "vpn.example.com");
    dialog->Btn_Add->click();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(calls[0].startsWith("ShowError: The server list is full: it holds 64 entries."))
        << calls[0].toStdString();
    EXPECT_EQ(dialog->LV_Servers->rowCount(), ServerSlots);
    // Once a slot is free the entry goes in.
    calls.clear();
    // Deleting row 10 frees slot 10, and the next Add goes there.
    dialog->SelectRow(10);
    ASSERT_TRUE(dialog->Btn_Delete->isEnabled());
    dialog->Btn_Delete->click();
    setFields("Entry 64", "vpn.example.com");
    dialog->Btn_Add->click();
    EXPECT_EQ(calls, QStringList());
    EXPECT_EQ(dialog->Editor().WorkingCopy()[10].name, "Entry 64");
}

TEST_F(SettingsDialog, ImportCopiesIntoTheConfigurationFolderWithoutOverwriting)
{
    const QString picked = root("/home/import");
    ASSERT_TRUE(writeFile(picked + "/new.ovpn", "remote new\n"));
    ASSERT_TRUE(writeFile(picked + "/site.ovpn", "remote other site\n"));
    ASSERT_TRUE(QDir().mkpath(picked + "/folder.ovpn"));
    show();
    QString next;
    // The picker returns whatever next holds at the click, so each row sets the file to import.
    dialog->setImportFilePicker([&] { return next; });
    struct Row
    {
        QString file, name;
        QString message;  // the start of the one message, or empty
        QString selected; // the server file selected afterwards
        QStringList folderAfter;
    };
    const QString renamed =
        "ShowInfo: The file already exists. The new filename was renamed to the servername "
        "you edited.\r\nThe new filename is : Line_2.ovpn";
    const QString bothExist = "ShowInfo: The file already exists! The system tried to rename the file to the "
                              "servername, but this file also exists. Please edit the field [Name] before "
                              "import or rename the importfile to unique name.";
    const QString noName =
        "ShowInfo: The file already exists! The system will rename the file to the servername. "
        "Please edit the field [Name] before import or rename the importfile to unique name.";
    // The rows run in order, and the folder keeps what each import left. The second row collides
    // with site.ovpn and is copied as the name field with the blank turned into '_', giving
    // "Line_2.ovpn". The third row finds that name taken too, so nothing is copied and site.ovpn
    // is selected. "../x" is refused, a folder is refused, and a missing file gives an error whose
    // text only starts as shown.
    const Row rows[] = {
        {"new.ovpn", "", "", "new.ovpn", {"lab.ovpn", "new.ovpn", "site.ovpn"}},
        {"site.ovpn", "Line 2", renamed, "Line_2.ovpn", {"Line_2.ovpn", "lab.ovpn", "new.ovpn", "site.ovpn"}},
        {"site.ovpn", "Line 2", bothExist, "site.ovpn", {"Line_2.ovpn", "lab.ovpn", "new.ovpn", "site.ovpn"}},
        {"site.ovpn", "", noName, "site.ovpn", {"Line_2.ovpn", "lab.ovpn", "new.ovpn", "site.ovpn"}},
        {"site.ovpn",
         "../x",
         "ShowError: The file already exists, and the name ../x cannot be used",
         "site.ovpn",
         {"Line_2.ovpn", "lab.ovpn", "new.ovpn", "site.ovpn"}},
        {"folder.ovpn",
         "",
         "ShowError: " + QDir::toNativeSeparators(picked) + "/folder.ovpn is not a file",
         "",
         {"Line_2.ovpn", "lab.ovpn", "new.ovpn", "site.ovpn"}},
        {"missing.ovpn", "", "ShowError: ", "", {"Line_2.ovpn", "lab.ovpn", "new.ovpn", "site.ovpn"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE((row.file + " as " + row.name).toStdString());
        calls.clear();
        // Cleared before each import, so the selection afterwards is only what the import set; ""
        // means none.
        dialog->CbxServerfiles->setCurrentIndex(-1);
        dialog->Edt_Name->setText(row.name);
        next = picked + "/" + row.file;
        dialog->Btn_Import->click();
        if (row.message.isEmpty()) {
            EXPECT_EQ(calls, QStringList());
        } else {
            ASSERT_EQ(calls.size(), 1);
            EXPECT_TRUE(calls[0].startsWith(row.message)) << calls[0].toStdString();
        }
        EXPECT_EQ(dialog->CbxServerfiles->currentText(), row.selected);
        QStringList files;
        for (int i = 0; i < dialog->CbxServerfiles->count(); ++i)
            files << dialog->CbxServerfiles->itemText(i);
        EXPECT_EQ(files, row.folderAfter);
    }
    // Copies hold the picked file; the file that was there is untouched.
    EXPECT_EQ(readFile(folder + "/new.ovpn"), "remote new\n");
    EXPECT_EQ(readFile(folder + "/Line_2.ovpn"), "remote other site\n");
    EXPECT_EQ(readFile(folder + "/site.ovpn"), "remote site\n");
    // "../x" wrote nothing next to the configuration folder.
    EXPECT_FALSE(QFileInfo::exists(root("/etc/openvpn/x.ovpn")));
    // Nothing picked: nothing happens.
    calls.clear();
    // An empty pick ends the import with no message.
    next.clear();
    dialog->Btn_Import->click();
    EXPECT_EQ(calls, QStringList());
}

// A user who may not write into the configuration folder is told so, and nothing is copied. As root the
// import runs with another effective user, as a user's client would.
TEST_F(SettingsDialog, ImportIntoAFolderTheUserMayNotWriteSaysWhy)
{
    const QString picked = root("/home/import.ovpn");
    ASSERT_TRUE(writeFile(picked, "remote new\n"));
    show();
    dialog->setImportFilePicker([&] { return picked; });
    // Every folder on the path is opened to read and traverse for all users, so another user can
    // reach the folder, and the picked file is readable to all.
    for (const QString &path : {root.path(), root("/home"), root("/etc"), root("/etc/openvpn"), folder})
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0755), 0) << path.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(picked).constData(), 0644), 0);
    {
        // Root runs the import as "nobody"; another user takes the folder's write right away. Both come
        // back at the end of the block, whatever happens in it.
        struct Restore
        {
            bool asRoot;
            QString folder;
            // Runs at the end of the block, even when an ASSERT leaves it early, so later tests
            // run with root's user id or a writable folder again.
            ~Restore()
            {
                if (asRoot)
                    EXPECT_EQ(::seteuid(0), 0);
                else
                    ::chmod(QFile::encodeName(folder).constData(), 0755);
            }
        } restore{::geteuid() == 0, folder};
        if (restore.asRoot)
            ASSERT_EQ(::seteuid(65534), 0);
        else
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
        dialog->Btn_Import->click();
    }
    ASSERT_EQ(calls.size(), 1);
    // The message names the target path, then the reason.
    EXPECT_TRUE(
        calls[0].startsWith("ShowError: The file could not be imported as " + folder + "/import.ovpn: "))
        << calls[0].toStdString();
    EXPECT_TRUE(calls[0].contains("You need the right to write into the OpenVPN configuration folder"))
        << calls[0].toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder + "/import.ovpn"));
    // Nothing was selected after the failed import.
    EXPECT_EQ(dialog->CbxServerfiles->currentIndex(), -1);

    // No folder set in the machine store: said as well.
    RegistryKey key(Hive::LocalMachine);
    ASSERT_TRUE(key.openKey(RegPath, true));
    // An empty folder value counts as not set.
    ASSERT_TRUE(key.writeString("ovpn_config_path", ""));
    calls.clear();
    dialog->Btn_Import->click();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(calls[0].startsWith("ShowError: The OpenVPN configuration folder is not set"))
        << calls[0].toStdString();
    // A folder that cannot be listed leaves the file list as it was.
    EXPECT_EQ(dialog->CbxServerfiles->count(), 2);
    EXPECT_EQ(dialog->CbxServerfiles->itemText(1), "site.ovpn");
}

// Values that no radio button stands for survive an OK; a port index outside the list is never taken.
TEST_F(SettingsDialog, OkKeepsValuesThatNoButtonStandsFor)
{
    Global().use_proxy = "pac";
    Global().port_choice = 5;
    show();
    // "pac" matches none of the three buttons, so none is checked.
    EXPECT_FALSE(dialog->RBtnnoproxy->isChecked() || dialog->Rbtnuseautoproxy->isChecked() ||
                 dialog->RBtnproxysettings->isChecked());
    // No port chosen, so OK keeps the port the file held (2) instead of taking an index.
    dialog->CBX_ports->setCurrentIndex(-1);
    dialog->BtnOK->click();
    EXPECT_EQ(Global().use_proxy, "pac");
    EXPECT_EQ(Global().port_choice, 5);
    EXPECT_EQ(Global().port, 2);
    // OK wrote "pac" to the file unchanged.
    EXPECT_EQ(ProfileFile(SettingsFilePath()).readString("GENERAL", "use_proxy"), "pac");
}

TEST_F(SettingsDialog, OkWritesExactlyTheChangedKeysAndCancelNothing)
{
    const QByteArray before = readFile(SettingsFilePath());
    const QMap<QString, QString> beforeValues = iniValues(before);
    // The fixture's save wrote SERVER0's password, so the comparison below shows that OK does not
    // touch it.
    ASSERT_TRUE(beforeValues.contains("SERVER0/password"));
    const tServerList activeBefore = ServerList();

    // Makes the same edits on each call: static proxy with a server name, both "don't check"
    // boxes, the first port, Site's user and password saved, and a new entry "Added" in slot 2.
    // None of them may bring a message.
    auto edit = [&] {
        show();
        dialog->RBtnproxysettings->click();
        dialog->EdtProxyserver->setText("proxy.example.net");
        dialog->PageControl->setCurrentWidget(dialog->TBS_Options);
        dialog->cbx_dont_portcheck->click();
        dialog->cbx_dont_routecheck->click();
        dialog->PageControl->setCurrentWidget(dialog->TabSheet1);
        dialog->Edt_Port1->setText("7101");
        dialog->PageControl->setCurrentWidget(dialog->TbsServerlist);
        clickRow(1);
        dialog->Edt_Username->setText("tech7");
        dialog->Edt_Password->setText("New-Pass-7");
        dialog->Edt_RepeatPassword->setText("New-Pass-7");
        dialog->Btn_Edit->click();
        setFields("Added", "added.example.com", "192.0.2.7");
        dialog->Btn_Add->click();
        ASSERT_EQ(calls, QStringList());
    };

    edit();
    dialog->BtnCancel->click();
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_FALSE(dialog->isVisible());
    // Cancel writes nothing, and the globals and the active list stay as they were.
    EXPECT_EQ(readFile(SettingsFilePath()), before);
    EXPECT_EQ(Global().use_proxy, "none");
    EXPECT_EQ(ServerList()[1].username, "tech2");
    EXPECT_EQ(ServerList()[2].name, "");
    // The next showing starts again from the active list.
    show();
    EXPECT_EQ(rowNames(), (QStringList{"Lab", "Site"}));
    dialog->hide();

    edit();
    dialog->BtnOK->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    const QByteArray after = readFile(SettingsFilePath());
    // Only these keys differ. SERVER2 is written in full, including its empty fields, and SERVER0
    // is untouched.
    EXPECT_EQ(changedKeys(beforeValues, iniValues(after)),
              (QStringList{"GENERAL/VCOM1_port", "GENERAL/dont_portcheck", "GENERAL/dont_routecheck",
                           "GENERAL/proxy_name", "GENERAL/use_proxy", "SERVER1/password", "SERVER1/username",
                           "SERVER2/checkip", "SERVER2/name", "SERVER2/password", "SERVER2/serverfile",
                           "SERVER2/servername", "SERVER2/username", "SERVER2/version", "SERVER2/webport"}));
    // The file never holds the new password as typed, yet reading it back below gives that
    // password.
    EXPECT_FALSE(after.contains("New-Pass-7"));
    EXPECT_EQ(Global().use_proxy, "static");
    EXPECT_EQ(Global().proxy_name, "proxy.example.net");
    EXPECT_TRUE(Global().dont_portcheck);
    EXPECT_TRUE(Global().dont_routecheck);
    EXPECT_EQ(dialog->cbx_dont_routecheck->text(), RouteCheckCaption);
    EXPECT_EQ(Global().VCOM1_port, "7101");
    EXPECT_EQ(ServerList()[1].password, "New-Pass-7");
    // Slot 0's web port, which the dialog has no field for here, survives the OK.
    EXPECT_EQ(ServerList()[0].webport, activeBefore[0].webport);
    // What was written reads back as the active settings.
    tGlobal reread;
    tServerList rereadList;
    LoadSettings(reread, rereadList);
    EXPECT_EQ(rereadList[1].password, "New-Pass-7");
    EXPECT_EQ(rereadList[2].name, "Added");
    EXPECT_EQ(reread.use_proxy, "static");

    // OK without a change writes the same file again.
    show();
    dialog->BtnOK->click();
    // OK with no edit leaves the file byte for byte as the last OK wrote it.
    EXPECT_EQ(readFile(SettingsFilePath()), after);
    EXPECT_EQ(calls, QStringList());
}

TEST_F(SettingsDialog, ScreenshotsOfEachTab)
{
    Global().use_proxy = "static";
    Global().proxy_name = "proxy.example.net";
    Global().proxy_port = "3128";
    Global().proxy_username = "engineer";
    // Proxy values filled in so the proxy tab's screenshot shows its fields in use.
    Global().proxy_password = "secret";
    show();
    clickRow(0);
    const std::pair<QWidget *, const char *> tabs[] = {{dialog->TbsServerlist, "serverlist"},
                                                       {dialog->TBS_Options, "options"},
                                                       {dialog->TBS_Proxysettings, "proxy"},
                                                       {dialog->TabSheet1, "vcom"}};
    QStringList captions;
    for (int i = 0; i < dialog->PageControl->count(); ++i)
        captions << dialog->PageControl->tabText(i);
    EXPECT_EQ(captions,
              (QStringList{"Serverlist", "Options", "Port/Proxy settings", "virtual COM port settings"}));
    for (const auto &[tab, name] : tabs) {
        dialog->PageControl->setCurrentWidget(tab);
        // Lets the newly shown tab lay out before its children are measured.
        QCoreApplication::processEvents();
        // Every control of the tab fits into it.
        for (QWidget *child : tab->findChildren<QWidget *>()) {
            // Only widgets visible within the dialog are checked.
            if (!child->isVisibleTo(dialog.get()) || child->parentWidget() == nullptr)
                continue;
            const QRect inTab(child->mapTo(tab, QPoint(0, 0)), child->size());
            EXPECT_TRUE(tab->rect().contains(inTab)) << name << ": " << child->metaObject()->className();
            // A button with text must be at least as wide as its size hint, so its caption shows
            // whole.
            if (auto *box = qobject_cast<QAbstractButton *>(child); box && !box->text().isEmpty()) {
                EXPECT_GE(box->width(), box->sizeHint().width()) << name << ": " << box->text().toStdString();
            }
        }
        saveShot(name);
    }
}

} // namespace
