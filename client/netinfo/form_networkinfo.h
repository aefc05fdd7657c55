#pragma once

// The network information window: menus, tool bar, the list, status bar and tray icon around the logic
// of TNetworkInfo. Created once at program start, hidden when closed, destroyed at program end (when it
// writes its view settings).

#include "client/core/addresscheckif.h"
#include "client/netinfo/netinfo.h"
#include "client/netinfo/tunnelchanges.h"

#include <QMainWindow>
#include <memory>

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QToolBar;
class QToolButton;
class QTreeView;
class QWidget;

namespace quarvo::client::netinfo {

class TForm_AddressCheck;

struct TNetInfoWindowOptions
{
    // Tables, look-ups, locale, clock. A missing `tables` means the kernel's; a missing `showError` or
    // `askSaveFile` means the window's own message box and file dialog.
    TNetInfoEnvironment environment;
    int applicationColor = -1; // the top panel's colour as 0x00BBGGRR; -1 leaves the style's colour
    QString applicationTitle;  // "" = the application's display name
    // What "Check address..." asks; without it the window offers no check.
    std::shared_ptr<IAddressCheck> addressCheck;
    // "E&xit" of the tray menu ends the whole application; empty = QCoreApplication::quit.
    std::function<void()> terminateApplication;
    bool readSettings = true; // the view settings from the user store (off in some tests)
    // "Save support report..." of the File menu (the item is left out when empty); the window is the
    // parent of its dialogs.
    std::function<void(QWidget *)> saveSupportReport;
    // Where "Changes since connect" comes from; null = the program's snapshot.
    TTunnelChanges *tunnelChanges = nullptr;
};

class TForm_networkinfo : public QMainWindow
{
    Q_OBJECT
public:
    explicit TForm_networkinfo(TNetInfoWindowOptions options, QWidget *parent = nullptr);
    ~TForm_networkinfo() override;

    TNetworkInfo &Logic() { return *m_logic; }
    // Writes the view settings now (also done at destruction); false when the store cannot be written.
    bool SaveViewSettings();
    // Opens the address check's view for an address ("" lets the user type one) and starts the check.
    void CheckAddress(const QString &address);
    TForm_AddressCheck *AddressCheckView() const { return m_addressCheckView; }
    int SelectedRow() const;
    void SelectRow(int row);
    // The list's pop-up as it would open now.
    QMenu *BuildListViewPopup();
    // "Changes since connect": a window with what the tunnel changed, refreshed each time it is shown.
    void ShowTunnelChanges();

    // Components
    QWidget *Pnl_Top = nullptr;
    QTreeView *ListView = nullptr;
    QToolBar *ToolBar = nullptr;
    QToolButton *btnStatistics = nullptr;
    QLabel *StatusPanel0 = nullptr;
    QLabel *StatusPanel1 = nullptr;
    QSystemTrayIcon *TrayIcon = nullptr;
    QMenu *TrayMenu = nullptr;
    QMenu *ListViewPopup = nullptr;

    // Actions (ActionList)
    QAction *actSave = nullptr;
    QAction *actSaveAs = nullptr;
    QAction *actExit = nullptr;
    QAction *actToolBar = nullptr;
    QAction *actStatusBar = nullptr;
    QAction *actAutoRefresh = nullptr;
    QAction *actRefresh = nullptr;
    QAction *actByName = nullptr;
    QAction *actAllEndpoints = nullptr;
    QAction *actCloseConnection = nullptr;
    QAction *actCheckAddress = nullptr;
    QAction *actOpen = nullptr;
    QAction *actTerminate = nullptr;
    QAction *actTable[TableTypeCount] = {}; // actNIC ... actUDP, their data is the type
    QAction *actChanges = nullptr;          // "Changes since connect..."
    QAction *actSupportReport = nullptr;    // "Save support report..." (when offered)
    QWidget *ChangesWindow = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void createActions();
    void createMenus();
    void createToolBar();
    void createList();
    void createStatusBar();
    void createTray();
    void updateCaption(const QString &lastFile);
    void updateStatus();
    void updateActions();
    void typeShown(int type);
    void showListPopup(const QPoint &at);
    void openFromTray();

    TNetInfoWindowOptions m_options;
    std::unique_ptr<INetTables> m_ownTables;
    std::unique_ptr<TNetworkInfo> m_logic;
    QActionGroup *m_tableGroup = nullptr;
    bool m_busyCursor = false;
    bool m_settingsRead = false;
    TForm_AddressCheck *m_addressCheckView = nullptr;
};

} // namespace quarvo::client::netinfo
