#pragma once

#include <QString>

// Sockets for talking to devices on one local network adapter: a UDP socket that hears the adapter's
// broadcasts, and a one-off ICMP echo request.
namespace quarvo::lansocket {

// A UDP socket on the any-address and `port`, tied to the network interface `interfaceName`: it receives
// datagrams to the interface's addresses and its broadcasts (a socket bound to one address never sees a
// broadcast on Linux), and its broadcasts leave through that interface only. Broadcasting is allowed and
// the address may be shared (SO_REUSEADDR). Non-blocking, close-on-exec. Returns the descriptor, or -1
// with the reason in *error.
int openInterfaceUdpSocket(const QString &interfaceName, quint16 port, QString *error);

// Closes a descriptor from openInterfaceUdpSocket that was not handed on to a socket object.
void closeSocket(int fd);

// Sends one ICMP echo request with `payloadBytes` bytes of data and the given TTL to an IPv4 address, and
// does not wait for the answer. Uses an unprivileged ICMP socket where the system allows one, else a raw
// socket. False with the reason in *error when it could not be sent.
bool sendIcmpEcho(const QString &address, int payloadBytes, int ttl, QString *error);

} // namespace quarvo::lansocket
