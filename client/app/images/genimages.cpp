// Draws the client's pictures into a folder at build time: logo, application icon, the five tray
// pictures, the error and information symbols, the progress animation (five 200 x 200 frames side by side)
// and the toolbar buttons. Usage: vanterm_genimages <folder>
// With --icon-theme it draws the application icon for a desktop icon theme instead, one picture per size:
// vanterm_genimages --icon-theme <theme folder> <size>... writes <theme folder>/<n>x<n>/apps/vanterm.png.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>

namespace {

// Brand fills the app icon and colours the logo subtitle, the progress packets, the exit arrow and
// the connector pins; Dark draws outlines and the logo title.
const QColor Brand(0xC8, 0x1E, 0x28);
const QColor Dark(0x33, 0x3B, 0x45);

// Transparent, so only painted parts show; progressStrip builds its own white image instead.
QImage canvas(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Round caps and joins with no fill: what is drawn next is outline only until a brush is set.
void pen(QPainter &p, const QColor &c, double width)
{
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

// A "V" drawn as two strokes inside the square at (x, y) with side s.
void drawV(QPainter &p, double x, double y, double s, const QColor &c)
{
    // Stroke width and points scale with the side: for s = 24 the stroke is 3.84 px and the V
    // spans x 22–78 % and y 25–78 % of the square.
    pen(p, c, s * 0.16);
    QPainterPath path;
    path.moveTo(x + s * 0.22, y + s * 0.25);
    path.lineTo(x + s * 0.5, y + s * 0.78);
    path.lineTo(x + s * 0.78, y + s * 0.25);
    p.drawPath(path);
}

QImage appIcon(int s)
{
    QImage image = canvas(s, s);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Brand);
    // Inset by half a pixel so the antialiased edge stays inside the image; corner radius is 20 %
    // of the side, 9.6 px at 48.
    p.drawRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.2, s * 0.2);
    drawV(p, 0, 0, s, Qt::white);
    return image;
}

QImage trayPicture(int state)
{
    // Indexed by state 0 to 4; states 3 and 4 share the same green and differ only by the blue dot
    // drawn for 4.
    static const QColor colours[] = {QColor(0x8A, 0x8F, 0x96), QColor(0xF0, 0x8C, 0x00),
                                     QColor(0xE8, 0xC2, 0x00), QColor(0x2E, 0xA0, 0x43),
                                     QColor(0x2E, 0xA0, 0x43)};
    QImage image = canvas(32, 32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Dark, 1.5));
    p.setBrush(colours[state]);
    p.drawEllipse(QRectF(2, 2, 28, 28));
    // A 24 px square inset by 4 sits centred in the 28 px circle drawn from (2, 2).
    drawV(p, 4, 4, 24, Qt::white);
    if (state == 2) { // credentials asked: a small key bow
        p.setPen(QPen(Dark, 1.5));
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(20, 20, 10, 10));
    } else if (state == 4) { // routes added: a blue dot
        p.setPen(QPen(Qt::white, 1.5));
        p.setBrush(QColor(0x1F, 0x6F, 0xD0));
        p.drawEllipse(QRectF(19, 19, 12, 12));
    }
    return image;
}

QImage symbol(bool error)
{
    QImage image = canvas(48, 48);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(error ? QColor(0xD3, 0x2F, 0x2F) : QColor(0x1F, 0x6F, 0xD0));
    p.drawEllipse(QRectF(1, 1, 46, 46));
    if (error) {
        pen(p, Qt::white, 6);
        // Two 18 px diagonals from 15 to 33 cross at the centre, 24.
        p.drawLine(QPointF(15, 15), QPointF(33, 33));
        p.drawLine(QPointF(33, 15), QPointF(15, 33));
    } else {
        p.setBrush(Qt::white);
        // Dot and bar are both 7 px wide starting at 20.5, so they centre on x = 24.
        p.drawEllipse(QRectF(20.5, 9, 7, 7));
        p.drawRoundedRect(QRectF(20.5, 19, 7, 20), 2, 2);
    }
    return image;
}

QImage logo()
{
    QImage image = canvas(320, 96);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QImage icon = appIcon(80);
    // The 80 px icon at (8, 8) leaves 8 px above and below in the 96 px height; the title box
    // starts at 100, 12 px right of the icon.
    p.drawImage(8, 8, icon);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(40);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Dark);
    p.drawText(QRectF(100, 10, 216, 52), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Vanterm"));
    QFont small(QStringLiteral("DejaVu Sans"));
    small.setPixelSize(15);
    p.setFont(small);
    p.setPen(Brand);
    p.drawText(QRectF(102, 58, 216, 28), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Remote maintenance"));
    return image;
}

// Five frames: a workstation on the left, a server on the right, a packet travelling through the tunnel.
QImage progressStrip()
{
    QImage image(5 * 200, 200, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    for (int frame = 0; frame < 5; ++frame) {
        p.save();
        // Each frame moves 200 px right, so every frame is drawn in the same 0–200 coordinates.
        p.translate(frame * 200, 0);
        // tunnel
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xEE, 0xF1, 0xF4));
        p.drawRoundedRect(QRectF(40, 86, 120, 28), 14, 14);
        // workstation
        p.setPen(QPen(Dark, 3));
        p.setBrush(QColor(0xDD, 0xE6, 0xF0));
        p.drawRoundedRect(QRectF(10, 72, 40, 30), 3, 3);
        p.drawLine(QPointF(30, 102), QPointF(30, 112));
        p.drawLine(QPointF(20, 114), QPointF(40, 114));
        // server
        p.setBrush(QColor(0xDD, 0xE6, 0xF0));
        p.drawRoundedRect(QRectF(156, 62, 34, 76), 3, 3);
        for (int i = 0; i < 3; ++i)
            p.drawLine(QPointF(162, 80 + i * 18), QPointF(184, 80 + i * 18));
        // packets: the lead one at this frame's position, two fading behind it
        for (int k = 0; k < 3; ++k) {
            // Packet k trails the lead by k steps and is skipped until it has entered; in frame 1
            // the lead sits at x 81 and packet 1 at 62. Alpha 255/165/75 and radius 8/6/4 for k =
            // 0/1/2; frame 4's lead at 138 stays inside the 40–160 tunnel.
            const int step = frame - k;
            if (step < 0)
                continue;
            QColor c = Brand;
            c.setAlpha(255 - k * 90);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawEllipse(QPointF(62 + step * 19, 100), 8 - k * 2, 8 - k * 2);
        }
        p.restore();
    }
    return image;
}

QImage toolButton(const QString &kind)
{
    QImage image = canvas(32, 32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (kind == QLatin1String("exit")) {
        pen(p, Dark, 2.5);
        p.drawRoundedRect(QRectF(5, 4, 14, 24), 2, 2);
        pen(p, Brand, 3);
        p.drawLine(QPointF(13, 16), QPointF(28, 16));
        p.drawLine(QPointF(23, 11), QPointF(28, 16));
        p.drawLine(QPointF(23, 21), QPointF(28, 16));
    } else if (kind == QLatin1String("settings")) {
        p.translate(16, 16);
        p.setPen(Qt::NoPen);
        p.setBrush(Dark);
        // Eight teeth, 45° apart, reach from radius 6 to 14; the eight turns add up to 360°, so
        // the hub is drawn without rotation.
        for (int i = 0; i < 8; ++i) {
            p.drawRoundedRect(QRectF(-3, -14, 6, 8), 1.5, 1.5);
            p.rotate(45);
        }
        p.drawEllipse(QPointF(0, 0), 10, 10);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(0, 0), 4, 4);
    } else if (kind == QLatin1String("netinfo")) {
        pen(p, Dark, 2.5);
        p.drawRoundedRect(QRectF(11, 3, 10, 8), 1.5, 1.5);
        p.drawRoundedRect(QRectF(2, 21, 10, 8), 1.5, 1.5);
        p.drawRoundedRect(QRectF(20, 21, 10, 8), 1.5, 1.5);
        pen(p, QColor(0x1F, 0x6F, 0xD0), 2.5);
        // Blue lines run from the top box's lower edge (y 11) to a bar at y 16, then down to both
        // lower boxes at y 21.
        p.drawLine(QPointF(16, 11), QPointF(16, 16));
        p.drawLine(QPointF(7, 16), QPointF(25, 16));
        p.drawLine(QPointF(7, 16), QPointF(7, 21));
        p.drawLine(QPointF(25, 16), QPointF(25, 21));
    } else if (kind == QLatin1String("vcom")) {
        // a serial connector
        pen(p, Dark, 2.5);
        QPainterPath shell;
        shell.moveTo(3, 9);
        shell.lineTo(29, 9);
        shell.lineTo(25, 23);
        shell.lineTo(7, 23);
        shell.closeSubpath();
        p.drawPath(shell);
        p.setPen(Qt::NoPen);
        p.setBrush(Brand);
        // Five pins at y 14 from x 8 to 24, then four at y 19 shifted 2 px, from 10 to 22.
        for (int i = 0; i < 5; ++i)
            p.drawEllipse(QPointF(8 + i * 4, 14), 1.6, 1.6);
        for (int i = 0; i < 4; ++i)
            p.drawEllipse(QPointF(10 + i * 4, 19), 1.6, 1.6);
    } else if (kind == QLatin1String("configure")) {
        // a router with a magnifier
        pen(p, Dark, 2.5);
        p.drawRoundedRect(QRectF(2, 14, 20, 10), 2, 2);
        p.drawLine(QPointF(6, 14), QPointF(6, 7));
        pen(p, QColor(0x2E, 0xA0, 0x43), 2.5);
        p.drawEllipse(QPointF(22, 10), 6, 6);
        p.drawLine(QPointF(26.5, 14.5), QPointF(30, 18));
    }
    return image;
}

bool save(const QImage &image, const QString &path, const char *format)
{
    // The format is given explicitly, so appl.ico is written as ICO whatever the name; a format
    // the writer cannot handle fails and its error is printed.
    QImageWriter writer(path, format);
    if (!writer.write(image)) {
        std::fprintf(stderr, "genimages: cannot write %s: %s\n", qPrintable(path),
                     qPrintable(writer.errorString()));
        return false;
    }
    return true;
}

// The application icon drawn at each size (never scaled from another size), as an icon theme names it.
int drawThemeIcons(const QString &theme, int count, char **sizes)
{
    // False when no size follows, so "--icon-theme <folder>" alone returns 1.
    bool ok = count > 0;
    for (int i = 0; i < count; ++i) {
        bool isNumber = false;
        // The whole argument must be a number, so "48px" is rejected; a bad size returns 2 at
        // once, and icons for earlier sizes stay written.
        const int size = QByteArray(sizes[i]).toInt(&isNumber);
        if (!isNumber || size < 8 || size > 1024) {
            std::fprintf(stderr, "genimages: not an icon size: %s\n", sizes[i]);
            return 2;
        }
        // %2 is used twice: size 48 gives <theme>/48x48/apps.
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(theme).arg(size);
        if (!QDir().mkpath(folder)) {
            std::fprintf(stderr, "genimages: cannot create %s\n", qPrintable(folder));
            return 1;
        }
        // save runs before && ok, so every size is tried even after a failed write.
        ok = save(appIcon(size), folder + QStringLiteral("/vanterm.png"), "png") && ok;
    }
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc >= 3 && qstrcmp(argv[1], "--icon-theme") == 0)
        return drawThemeIcons(QString::fromLocal8Bit(argv[2]), argc - 3, argv + 3);
    // Exit codes: 2 for wrong arguments, 1 for a folder or file that could not be made, 0 when all
    // pictures were written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: vanterm_genimages <folder>\n"
                             "       vanterm_genimages --icon-theme <theme folder> <size>...\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "genimages: cannot create %s\n", argv[1]);
        return 1;
    }
    // As in drawThemeIcons, save comes first in each &&, so one failed picture does not stop the
    // others.
    bool ok = save(logo(), dir.filePath(QStringLiteral("logo.png")), "png");
    ok = save(appIcon(48), dir.filePath(QStringLiteral("appl.ico")), "ico") && ok;
    for (int i = 0; i < 5; ++i)
        ok = save(trayPicture(i), dir.filePath(QStringLiteral("tray%1.png").arg(i)), "png") && ok;
    ok = save(symbol(true), dir.filePath(QStringLiteral("error.png")), "png") && ok;
    ok = save(symbol(false), dir.filePath(QStringLiteral("info.png")), "png") && ok;
    ok = save(progressStrip(), dir.filePath(QStringLiteral("progress.png")), "png") && ok;
    // Each kind becomes btn_<kind>.png, e.g. btn_vcom.png.
    for (const char *kind : {"exit", "settings", "netinfo", "vcom", "configure"})
        ok = save(toolButton(QLatin1String(kind)),
                  dir.filePath(QStringLiteral("btn_%1.png").arg(QLatin1String(kind))), "png") &&
             ok;
    return ok ? 0 : 1;
}
