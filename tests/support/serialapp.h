#pragma once

#include "tests/support/testsupport.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <chrono>
#include <functional>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace quarvo::test {

// A program that opens a serial port by its path (non-blocking, not as its controlling terminal), as a
// terminal or transfer program would; for the pseudo-terminal port's and the virtual ports' tests.
class SerialApp
{
public:
    explicit SerialApp(const QString &path)
    {
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~SerialApp() { close(); }
    SerialApp(const SerialApp &) = delete;
    SerialApp &operator=(const SerialApp &) = delete;

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Writes everything; the pseudo-terminal takes a few kilobytes at a time and the port reads meanwhile.
    bool write(const QByteArray &bytes)
    {
        qsizetype done = 0;
        return waitFor(
            [&] {
                const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                if (n > 0)
                    done += n;
                return done == bytes.size();
            },
            std::chrono::seconds(5));
    }
    // What arrives until at least count bytes came or the deadline passed.
    QByteArray read(qsizetype count, std::chrono::milliseconds deadline = std::chrono::seconds(5))
    {
        QByteArray got;
        waitFor(
            [&] {
                char buffer[65536];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0)
                    got.append(buffer, n);
                return got.size() >= count;
            },
            deadline);
        return got;
    }
    // Writes everything while reading what comes back, as a terminal program does.
    QByteArray exchange(const QByteArray &out, qsizetype expectBack,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        qsizetype done = 0;
        QByteArray back;
        waitFor(
            [&] {
                if (done < out.size()) {
                    const ssize_t n = ::write(fd, out.constData() + done, size_t(out.size() - done));
                    if (n > 0)
                        done += n;
                }
                char buffer[65536];
                ssize_t n;
                while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                    back.append(buffer, n);
                return done == out.size() && back.size() >= expectBack;
            },
            deadline);
        return back;
    }
    // Changes the line settings as a serial program does.
    void set(const std::function<void(termios &)> &change)
    {
        termios t{};
        ::tcgetattr(fd, &t);
        change(t);
        ::tcsetattr(fd, TCSANOW, &t);
    }

    int fd = -1;
};

} // namespace quarvo::test
