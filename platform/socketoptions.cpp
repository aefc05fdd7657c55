/*
 * Turns SO_LINGER on with a zero time-out; a negative descriptor returns false without calling
 * setsockopt.
 */
#include "platform/socketoptions.h"

#include <sys/socket.h>

namespace quarvo {

bool SetLingerAbort(qintptr socket)
{
    const linger option{1, 0};
    return socket >= 0 && ::setsockopt(int(socket), SOL_SOCKET, SO_LINGER, &option, sizeof option) == 0;
}

} // namespace quarvo
