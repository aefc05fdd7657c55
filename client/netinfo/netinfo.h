#pragma once

// The logic of the network information window without widgets: which table is shown, filling and
// refreshing it in place, sorting, name look-ups for the connections table, closing a connection, the
// report, automatic refresh and the view settings. The window (TForm_networkinfo) only shows it.

#include "client/netinfo/namelookups.h"
#include "client/netinfo/netinfolist.h"
#include "client/netinfo/netinforows.h"
#include "client/netinfo/netinfosettings.h"
#include "client/netinfo/netinfotables.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QObject>
#include <QTimer>
#include <functional>

namespace quarvo::client::netinfo {

// What the logic needs from outside; each part can be replaced in tests.
struct TNetInfoEnvironment
{
    INetTables *tables = nullptr; // required
    TResolver resolver = SystemResolve;
    QString hostName;                                           // "" = the system's host name
    std::function<QString(quint16 port, bool udp)> serviceName; // empty = the system's services database
    QLocale locale = QLocale::system();
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    std::function<void(const QString &)> showError; // the error message window
    // The file dialog of "Save As": the offered name and the filter ("Text Documents (*.txt)|*.txt|");
    // returns the chosen name, "" when cancelled.
    std::function<QString(const QString &offered, const QString &filter)> askSaveFile;
};

// One entry of the list's pop-up menu.
struct TPopupItem
{
    enum Kind
    {
        ByName,
        AllEndpoints,
        CloseConnection,
        AllInterfaces,
        Interface,
        Separator
    };
    Kind kind = Separator;
    QString text;
    bool checked = false;
    bool enabled = true;
    int interfaceIndex = -1; // Interface
};

class TNetworkInfo : public QObject
{
    Q_OBJECT
public:
    explicit TNetworkInfo(TNetInfoEnvironment environment, QObject *parent = nullptr);
    ~TNetworkInfo() override;

    TNetInfoList &List() { return m_list; }
    const TNetInfoList &List() const { return m_list; }
    TNameLookups &Lookups() { return m_lookups; }
    QTimer &Timer() { return m_timer; }

    // Window state
    int CurrentType() const { return m_currentType; }
    bool Idle() const { return m_idle; } // the busy guard: false while a refresh runs
    bool NamesChanged() const { return m_namesChanged; }
    int InterfaceFilter() const { return m_interfaceFilter; }
    QString LastFile() const { return m_lastFile; }
    bool ShowByName() const { return m_byName; }
    bool ShowAllEndpoints() const { return m_allEndpoints; }
    bool AutoRefresh() const { return m_timer.isActive(); }
    bool AppendStatistics() const { return m_appendStatistics; }
    bool AutoSave() const { return m_autoSave; }
    bool CloseToTray() const { return m_closeToTray; }
    int Interval() const { return m_timer.interval(); }
    QString StatusText(int panel) const
    {
        return panel == 0 ? m_status0 : panel == 1 ? m_status1 : QString();
    }

    // The view settings: taken over at creation, handed back at destruction (StatType is the table
    // shown; the window always opens on the route table).
    void ApplySettings(const TNetInfoViewSettings &settings);
    void StoreSettings(TNetInfoViewSettings &settings) const;

    // Actions. Each returns false when it did nothing or failed (the error was shown).
    bool ActionExecute(int type); // show or refresh a table; ignored while a refresh runs
    bool Refresh() { return ActionExecute(m_currentType); }
    bool ShowNextType(); // the "Statistics" tool button: the next table, after 9 comes 0
    void SetByName(bool on);
    void SetAllEndpoints(bool on);
    void SetAutoRefresh(bool on);
    void SetAppendStatistics(bool on) { m_appendStatistics = on; }
    void SetAutoSave(bool on) { m_autoSave = on; }
    void SetInterval(int ms);
    bool Save();
    bool SaveAs();
    bool SaveAsFile(const QString &chosen); // the Save As dialog's answer
    bool CanCloseConnection(int row) const;
    // The remote address of a connection row ("" for other rows and for sockets without one), for
    // "Check address...".
    QString RemoteAddress(int row) const;
    bool CloseConnection(int row);
    void SetInterfaceFilter(int interfaceIndex); // -1 for all; refreshes unless automatic refresh runs
    void ColumnClicked(int column);              // sort; the same column again turns the order round

    // The report of the shown table as it would be written now.
    QByteArray ReportBytes() const;
    // The pop-up of the list for the selected row (-1: none).
    QList<TPopupItem> PopupItems(int selectedRow) const;
    // Texts for the window
    static QString SaveFilter();

signals:
    void StatusChanged();
    void LastFileChanged(const QString &file); // the window's caption follows it
    void TypeShown(int type);                  // after every table action
    void OptionsChanged();                     // By Name, All Endpoints, AutoRefresh

private:
    int fill(int type, bool rebuild);
    int fillConnections(bool rebuild);
    TEndpointNames endpointNames() const;
    QString serviceName(quint16 port, bool udp) const;
    void syncLookups();
    void lookupFinished(const netlink::IpAddress &address);
    void timerTick();
    void showError(const QString &text) const;
    void put(TNetInfoRows rows, bool rebuild, const QList<int> &refreshed);

    TNetInfoEnvironment m_env;
    TNetInfoList m_list;
    TNameLookups m_lookups;
    QTimer m_timer;
    int m_currentType = TypeRoute;
    bool m_idle = false;
    bool m_namesChanged = false;
    int m_interfaceFilter = -1;
    QString m_lastFile;
    bool m_byName = true;
    bool m_allEndpoints = true;
    bool m_appendStatistics = false;
    bool m_autoSave = false;
    bool m_closeToTray = false;
    QString m_status0;
    QString m_status1;
    QList<QPair<int, QString>> m_interfaces; // for the interface statistics pop-up
    mutable QHash<quint32, QString> m_services;
};

} // namespace quarvo::client::netinfo
