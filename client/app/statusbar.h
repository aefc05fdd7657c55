#pragma once

#include <QVector>
#include <QWidget>
#include <functional>

namespace quarvo::client {

// A status bar of fixed-width panels, left to right. Text panels draw their text; owner-drawn panels are
// painted by the drawPanel callback (panel index, rectangle inside the panel's frame).
class TStatusBar : public QWidget
{
    Q_OBJECT
public:
    struct Panel
    {
        int width = 50;
        QString text;
        bool ownerDrawn = false;
        Qt::Alignment alignment = Qt::AlignLeft;
    };

    explicit TStatusBar(QWidget *parent = nullptr);

    void setPanels(const QVector<Panel> &panels);
    int panelCount() const { return int(m_panels.size()); }
    const Panel &panel(int index) const { return m_panels.at(index); }
    void setPanelText(int index, const QString &text);
    void setPanelOwnerDrawn(int index, bool ownerDrawn);
    QRect panelRect(int index) const;

    std::function<void(QPainter &, int, const QRect &)> drawPanel;

    QSize sizeHint() const override;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QVector<Panel> m_panels;
};

} // namespace quarvo::client
