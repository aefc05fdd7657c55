#pragma once

#include <QNetworkDatagram>
#include <QUdpSocket>

namespace quarvo::client {

// Datagrams a UDP socket's handler takes in one wake-up. Anyone on the network may send them: a flood
// is taken in turns of this many, so timers, the windows and other sockets run between the turns (the
// socket wakes the event loop again while datagrams wait; the rest stay in the kernel's buffer, and
// what does not fit there is dropped by the kernel, not held here).
inline constexpr int DatagramsPerWakeUp = 64;

// Hands at most DatagramsPerWakeUp pending datagrams of the socket to `take`; returns how many.
template <typename Take> int TakeDatagrams(QUdpSocket &socket, Take &&take)
{
    int taken = 0;
    while (taken < DatagramsPerWakeUp && socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket.receiveDatagram();
        if (!datagram.isValid())
            break;
        ++taken;
        take(datagram);
    }
    return taken;
}

} // namespace quarvo::client
