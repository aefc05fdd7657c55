/*
 * Keeps the debug rows in a deque with the newest at the front, and reports each insertion, trim
 * and reset to attached views through the model's begin/end calls. Add inserts at row 0 and then
 * trims from the bottom.
 */
#include "client/vcom/vcomdebuglist.h"

#include <QTime>

namespace quarvo::client {

TVcomDebugList::TVcomDebugList(QObject *parent) : QAbstractTableModel(parent) {}

void TVcomDebugList::Add(const QString &text, int maxRows)
{
    beginInsertRows({}, 0, 0);
    m_rows.push_front({QTime::currentTime().toString(QStringLiteral("hh:mm:ss,zzz")), text});
    endInsertRows();
    // A negative limit counts as zero, so the new row is removed at once. With maxRows 3 and 3
    // rows, a fourth goes on top and the oldest, now row 3, is dropped.
    while (int(m_rows.size()) > std::max(maxRows, 0)) {
        const int last = int(m_rows.size()) - 1;
        beginRemoveRows({}, last, last);
        m_rows.pop_back();
        endRemoveRows();
    }
}

void TVcomDebugList::Clear()
{
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

QStringList TVcomDebugList::Texts() const
{
    QStringList texts;
    // Walks backwards because the deque holds the newest rows first.
    for (auto it = m_rows.rbegin(); it != m_rows.rend(); ++it)
        texts << it->text;
    return texts;
}

int TVcomDebugList::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : Count();
}

int TVcomDebugList::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 2;
}

QVariant TVcomDebugList::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= Count())
        return {};
    const Row &row = m_rows[size_t(index.row())];
    return index.column() == 0 ? row.time : row.text;
}

QVariant TVcomDebugList::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    return section == 0 ? QStringLiteral("Uhrzeit") : QStringLiteral("Meldung");
}

} // namespace quarvo::client
