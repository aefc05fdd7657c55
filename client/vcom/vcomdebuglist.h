#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <deque>

namespace quarvo::client {

// One debug list of the "Communication" window: rows of time ("hh:mm:ss,zzz") and text, the newest on
// top, the oldest dropped beyond the row limit. The window shows it; tests read it.
class TVcomDebugList : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit TVcomDebugList(QObject *parent = nullptr);

    void Add(const QString &text, int maxRows);
    void Clear();
    int Count() const { return int(m_rows.size()); }
    // Row 0 is the newest.
    QString Text(int row) const { return m_rows[size_t(row)].text; }
    QString Time(int row) const { return m_rows[size_t(row)].time; }
    // All texts, oldest first (what happened, in order).
    QStringList Texts() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Row
    {
        QString time;
        QString text;
    };
    std::deque<Row> m_rows;
};

} // namespace quarvo::client
