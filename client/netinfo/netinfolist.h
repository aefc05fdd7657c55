#pragma once

// The window's list as a table model: columns, rows with their data, refresh in place by row key,
// and sorting by a column with a sort key per column. Views show it; the logic fills it.

#include "client/netinfo/netinforows.h"

#include <QAbstractTableModel>
#include <QCollator>

namespace quarvo::client::netinfo {

class TNetInfoList : public QAbstractTableModel
{
    Q_OBJECT
public:
    static constexpr int ImageRole = Qt::UserRole + 1; // the row's image number in the list's images

    explicit TNetInfoList(QObject *parent = nullptr);

    // Removes all rows and sets the columns (none: the list is empty); forgets the sort.
    void SetColumns(const QList<ColumnSpec> &columns);
    const QList<ColumnSpec> &Columns() const { return m_columns; }
    bool HasColumns() const { return !m_columns.isEmpty(); }

    int Count() const { return static_cast<int>(m_rows.size()); }
    const TNetInfoRow &Row(int row) const { return m_rows[static_cast<std::size_t>(row)]; }
    int FindKey(const QByteArray &key) const; // -1 when no row has it
    void SetCell(int row, int column, const QString &text);
    void RemoveRow(int row);

    // Adds rows at the end.
    void Append(TNetInfoRows rows);
    // Refresh in place: a fresh row whose key matches a row takes over that row's data and writes the
    // cells of `refreshed` columns that changed; one without a row is added at the end; afterwards the
    // rows whose key is no longer among the fresh rows are deleted, from the last to the first.
    void Merge(TNetInfoRows fresh, const QList<int> &refreshed);
    // Removes the rows for which `drop` is true.
    void RemoveIf(const std::function<bool(const TNetInfoRow &)> &drop);

    // Sorting: `keyOf(row, column)` gives the text a column compares by (locale order, case ignored). A
    // sorted list sorts again when rows are added.
    using SortKeyFunction = std::function<QString(const TNetInfoRow &, int column)>;
    void SetLocale(const QLocale &locale);
    void SetSortKeyFunction(SortKeyFunction keyOf) { m_keyOf = std::move(keyOf); }
    void SortBy(int column, bool ascending);
    void Resort();
    int SortColumn() const { return m_sortColumn; }
    bool SortAscending() const { return m_ascending; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void removeRows(const std::vector<char> &keep);

    QList<ColumnSpec> m_columns;
    TNetInfoRows m_rows;
    int m_sortColumn = -1;
    bool m_ascending = true;
    QCollator m_collator;
    SortKeyFunction m_keyOf;
};

} // namespace quarvo::client::netinfo
