/*
 * A flat Qt table model over rows that hold cell texts, a key, a socket, an interface index and an
 * image. Rows change through appending, merging by key, removal and single-cell updates, each
 * sending insert, remove or data-change notifications; only a change of columns resets the model.
 * Sorting compares collator keys of one text per row, taken from the sort key function when one is
 * set, and reorders the rows while moving persistent indexes along.
 */
#include "client/netinfo/netinfolist.h"

#include <QHash>

#include <algorithm>
#include <numeric>

namespace quarvo::client::netinfo {

TNetInfoList::TNetInfoList(QObject *parent) : QAbstractTableModel(parent)
{
    SetLocale(QLocale());
}

void TNetInfoList::SetLocale(const QLocale &locale)
{
    // Case is ignored and numeric mode stays off, so numbers order by their characters; numeric
    // order depends on the padding of the sort text.
    m_collator = QCollator(locale);
    m_collator.setCaseSensitivity(Qt::CaseInsensitive);
    m_collator.setIgnorePunctuation(false); // blanks count: they right-align numbers and addresses
    m_collator.setNumericMode(false);
}

void TNetInfoList::SetColumns(const QList<ColumnSpec> &columns)
{
    beginResetModel();
    // A model reset rather than removal notices, since rows and columns both change.
    m_rows.clear();
    m_columns = columns;
    m_sortColumn = -1; // the sorted column is gone
    endResetModel();
}

int TNetInfoList::FindKey(const QByteArray &key) const
{
    // Linear search, in which the first row with the key wins.
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].key == key)
            return static_cast<int>(i);
    return -1;
}

void TNetInfoList::SetCell(int row, int column, const QString &text)
{
    if (row < 0 || row >= Count() || column < 0)
        return;
    QStringList &cells = m_rows[static_cast<std::size_t>(row)].cells;
    // Short rows are padded with empty cells up to the column.
    while (cells.size() <= column)
        cells.append(QString());
    // An unchanged text sends no notification, and a changed cell does not resort the list either.
    if (cells[column] == text)
        return;
    cells[column] = text;
    const QModelIndex i = index(row, column);
    emit dataChanged(i, i, {Qt::DisplayRole});
}

void TNetInfoList::RemoveRow(int row)
{
    if (row < 0 || row >= Count())
        return;
    beginRemoveRows({}, row, row);
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
}

void TNetInfoList::Append(TNetInfoRows rows)
{
    if (rows.empty())
        return;
    beginInsertRows({}, Count(), Count() + static_cast<int>(rows.size()) - 1);
    m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
    // New rows take their place in the current sort.
    Resort();
}

void TNetInfoList::Merge(TNetInfoRows fresh, const QList<int> &refreshed)
{
    const std::size_t existing = m_rows.size();
    QHash<QByteArray, std::size_t> byKey;
    byKey.reserve(static_cast<qsizetype>(existing));
    // If existing rows share a key, the last of them is the one matched.
    for (std::size_t i = 0; i < existing; ++i)
        byKey.insert(m_rows[i].key, i);

    std::vector<char> keep(existing, 0);
    TNetInfoRows added;
    for (TNetInfoRow &f : fresh) {
        const auto found = byKey.constFind(f.key);
        // A key not shown yet, or a second fresh row with a key already matched, becomes a new
        // row.
        if (found == byKey.constEnd() || keep[found.value()]) {
            added.push_back(std::move(f));
            continue;
        }
        const std::size_t i = found.value();
        keep[i] = 1;
        TNetInfoRow &row = m_rows[i];
        // Socket and interface index always follow the fresh row. Cells change only in the
        // `refreshed` columns, and only where both rows have that column.
        row.socket = f.socket;
        row.interfaceIndex = f.interfaceIndex;
        for (const int column : refreshed) {
            if (column >= f.cells.size() || column >= row.cells.size() ||
                row.cells[column] == f.cells[column])
                continue;
            row.cells[column] = f.cells[column];
            const QModelIndex changed = index(static_cast<int>(i), column);
            emit dataChanged(changed, changed, {Qt::DisplayRole});
        }
    }
    if (!added.empty()) {
        beginInsertRows({}, Count(), Count() + static_cast<int>(added.size()) - 1);
        m_rows.insert(m_rows.end(), std::make_move_iterator(added.begin()),
                      std::make_move_iterator(added.end()));
        endInsertRows();
    }
    // Example: rows A, B, C merged with B, D keep B, append D and get keep = 0,1,0,1, so C and A
    // go while B stays where it was.
    keep.resize(m_rows.size(), 1); // the added rows stay
    removeRows(keep);
    // A merge without new rows does not resort, even if a refreshed cell changed its sort
    // position.
    if (!added.empty())
        Resort();
}

void TNetInfoList::RemoveIf(const std::function<bool(const TNetInfoRow &)> &drop)
{
    std::vector<char> keep(m_rows.size(), 1);
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        keep[i] = drop(m_rows[i]) ? 0 : 1;
    removeRows(keep);
}

void TNetInfoList::removeRows(const std::vector<char> &keep)
{
    // From the last row to the first, one notification per run of neighbouring rows.
    int last = static_cast<int>(keep.size()) - 1;
    // Removing from the end keeps the indexes of earlier rows valid; keep = 1,0,0,1,0 removes row
    // 4, then rows 1..2.
    while (last >= 0) {
        if (keep[static_cast<std::size_t>(last)]) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !keep[static_cast<std::size_t>(first - 1)])
            --first;
        beginRemoveRows({}, first, last);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
        endRemoveRows();
        last = first - 1;
    }
}

void TNetInfoList::SortBy(int column, bool ascending)
{
    // An out-of-range column is ignored, and the previous sort stays.
    if (column < 0 || column >= m_columns.size())
        return;
    m_sortColumn = column;
    m_ascending = ascending;
    Resort();
}

void TNetInfoList::Resort()
{
    // Unsorted lists and lists with fewer than two rows are left as they are.
    if (m_sortColumn < 0 || m_rows.size() < 2)
        return;
    const int column = m_sortColumn;
    std::vector<QCollatorSortKey> keys;
    keys.reserve(m_rows.size());
    // Keys are built once per row rather than in each comparison.
    for (const TNetInfoRow &row : m_rows) {
        const QString text = m_keyOf ? m_keyOf(row, column) : row.cells.value(column);
        keys.push_back(m_collator.sortKey(text));
    }
    std::vector<std::size_t> order(m_rows.size());
    std::iota(order.begin(), order.end(), 0);
    // A descending sort negates the comparison; equal rows keep their order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = keys[a].compare(keys[b]);
        return m_ascending ? c < 0 : c > 0;
    });

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<std::size_t> newPosition(m_rows.size());
    // newPosition inverts `order`: order 2,0,1 gives row 2 position 0, row 0 position 1 and row 1
    // position 2, so persistent indexes such as the selection move with their rows.
    for (std::size_t i = 0; i < order.size(); ++i)
        newPosition[order[i]] = i;
    TNetInfoRows sorted;
    sorted.reserve(m_rows.size());
    for (const std::size_t i : order)
        sorted.push_back(std::move(m_rows[i]));
    m_rows = std::move(sorted);
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &i : before)
        after.append(index(static_cast<int>(newPosition[static_cast<std::size_t>(i.row())]), i.column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int TNetInfoList::rowCount(const QModelIndex &parent) const
{
    // Flat table: a valid parent has no children.
    return parent.isValid() ? 0 : Count();
}

int TNetInfoList::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant TNetInfoList::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= Count())
        return {};
    const TNetInfoRow &row = Row(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return row.cells.value(index.column());
    case Qt::TextAlignmentRole:
        if (index.column() < m_columns.size() && m_columns[index.column()].rightAligned)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case ImageRole:
        // Only column 0 carries the row's image.
        return index.column() == 0 ? QVariant(row.image) : QVariant();
    default:
        return {};
    }
}

QVariant TNetInfoList::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= m_columns.size())
        return {};
    if (role == Qt::DisplayRole)
        return m_columns[section].caption;
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(
            (m_columns[section].rightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    return {};
}

} // namespace quarvo::client::netinfo
