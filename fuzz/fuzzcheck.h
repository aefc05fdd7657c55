#pragma once

// Helpers shared by the fuzz targets: a check that stops the run with a message (a finding), and a reader
// that takes structured values from the front of the fuzzer's bytes.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace quarvo::fuzz {

[[noreturn]] inline void fail(const char *file, int line, const char *what, const QString &detail)
{
    QString shown = detail;
    shown.replace(QChar(0), QLatin1String("\\0")); // the whole text, not up to its first NUL
    std::fprintf(stderr, "%s:%d: property violated: %s\n%s\n", file, line, what, qPrintable(shown));
    std::abort();
}

// Takes values from the input: fixed-size values from the front, the rest as bytes.
class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }

    uint8_t byte()
    {
        if (m_size == 0)
            return 0;
        --m_size;
        return *m_data++;
    }
    bool flag() { return byte() & 1; }

    // A piece of up to `max` bytes, its length from the next byte.
    QByteArray piece(size_t max = 255)
    {
        const size_t n = std::min<size_t>({size_t(byte()), max, m_size});
        return take(n);
    }
    QByteArray rest() { return take(m_size); }

    // Everything up to the next NUL byte (the NUL is taken too).
    QByteArray untilNul()
    {
        size_t n = 0;
        while (n < m_size && m_data[n] != 0)
            ++n;
        QByteArray out = take(n);
        byte();
        return out;
    }

private:
    QByteArray take(size_t n)
    {
        QByteArray out(reinterpret_cast<const char *>(m_data), qsizetype(n));
        m_data += n;
        m_size -= n;
        return out;
    }

    const uint8_t *m_data;
    size_t m_size;
};

} // namespace quarvo::fuzz

#define FUZZ_CHECK(cond, detail)                                                                             \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            ::quarvo::fuzz::fail(__FILE__, __LINE__, #cond, (detail));                                       \
    } while (false)
