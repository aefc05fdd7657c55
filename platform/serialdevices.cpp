#include "platform/serialdevices.h"

#include <QByteArray>

#include <fcntl.h>
#include <unistd.h>

namespace quarvo::serialdevices {

bool comDeviceOpens(int n)
{
    if (n < 1 || n > 255)
        return false;
    const QByteArray device = "/dev/ttyS" + QByteArray::number(n - 1);
    const int fd = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace quarvo::serialdevices
