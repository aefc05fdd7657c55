/*
 * Paints a row of panels kept in m_panels, each placed by panelRect: panels sit side by side with
 * a 2-pixel gap and the last one stretches to the widget's right edge. Text and owner-drawn
 * changes repaint only that panel's rectangle; owner-drawn panels are painted through drawPanel,
 * and a left button released inside the bar emits clicked.
 */
#include "client/app/statusbar.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace quarvo::client {

TStatusBar::TStatusBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("StatusBar"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TStatusBar::setPanels(const QVector<Panel> &panels)
{
    m_panels = panels;
    update();
}

void TStatusBar::setPanelText(int index, const QString &text)
{
    // Out-of-range indexes and unchanged text are ignored, so setting the same text every second
    // causes no repaint.
    if (index < 0 || index >= m_panels.size() || m_panels[index].text == text)
        return;
    m_panels[index].text = text;
    update(panelRect(index));
}

void TStatusBar::setPanelOwnerDrawn(int index, bool ownerDrawn)
{
    if (index < 0 || index >= m_panels.size() || m_panels[index].ownerDrawn == ownerDrawn)
        return;
    m_panels[index].ownerDrawn = ownerDrawn;
    update(panelRect(index));
}

QRect TStatusBar::panelRect(int index) const
{
    int x = 0;
    // Example: widths 100 and 80 put panel 2 at x = 100 + 2 + 80 + 2 = 184.
    for (int i = 0; i < index; ++i)
        x += m_panels[i].width + 2;
    // The last panel takes what is left.
    const int w =
        index == m_panels.size() - 1 ? qMax(m_panels[index].width, width() - x) : m_panels[index].width;
    return QRect(x, 0, w, height());
}

QSize TStatusBar::sizeHint() const
{
    return QSize(400, fontMetrics().height() + 8);
}

void TStatusBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    for (int i = 0; i < m_panels.size(); ++i) {
        const QRect outer = panelRect(i).adjusted(0, 1, -1, -1);
        p.setPen(palette().color(QPalette::Mid));
        p.setBrush(Qt::NoBrush);
        p.drawRect(outer.adjusted(0, 0, -1, -1));
        const QRect inner = outer.adjusted(1, 1, -1, -1);
        p.save();
        p.setClipRect(inner);
        // An owner-drawn panel with no drawPanel set falls back to drawing its text.
        if (m_panels[i].ownerDrawn && drawPanel) {
            drawPanel(p, i, inner);
        } else {
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(inner.adjusted(3, 0, -3, 0), int(m_panels[i].alignment | Qt::AlignVCenter),
                       m_panels[i].text);
        }
        p.restore();
    }
}

void TStatusBar::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
    QWidget::mouseReleaseEvent(event);
}

} // namespace quarvo::client
