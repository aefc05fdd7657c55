/* Anchor for the service's round trips: a minimal epoll line server on 127.0.0.1:<port> that greets each
 * connection like the service and answers every "version" line with "2.0.0" (the same bytes both ways),
 * without logging. Runs until killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

/* Descriptors at or above this are closed right after accept, because each connection's state is
   indexed directly by its descriptor number. */
#define MAX_CONNECTIONS 8192
#define BUFFER_SIZE 4096

/* Each descriptor keeps the bytes after its last CR LF here until the rest of that line arrives. */
static char pending[MAX_CONNECTIONS][BUFFER_SIZE];
static int pendingLength[MAX_CONNECTIONS];

int main(int argc, char **argv)
{
    const int port = argc > 1 ? atoi(argv[1]) : 7801;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 64) != 0) {
        perror("listen");
        return 1;
    }
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
    printf("listening\n");
    fflush(stdout);
    static const char banner[] = "Welcome to Quarvo server\r\n";
    static const char reply[] = "2.0.0\r\n";
    struct epoll_event ready[64];
    for (;;) {
        const int count = epoll_wait(poller, ready, 64, -1);
        for (int i = 0; i < count; ++i) {
            const int fd = ready[i].data.fd;
            if (fd == listener) {
                int client;
                /* The listener is nonblocking, so this loop accepts every queued connection on one
                   wakeup and stops when accept4 fails (for example with EAGAIN). */
                while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    if (client >= MAX_CONNECTIONS) {
                        close(client);
                        continue;
                    }
                    /* A closed descriptor's number can be handed out again, so its stale tail must
                       be cleared before use. */
                    pendingLength[client] = 0;
                    send(client, banner, sizeof banner - 1, MSG_NOSIGNAL);
                    struct epoll_event e = {.events = EPOLLIN, .data.fd = client};
                    epoll_ctl(poller, EPOLL_CTL_ADD, client, &e);
                }
                continue;
            }
            char *buffer = pending[fd];
            /* Reading only into the space after the held tail joins a line that is split across
               reads. */
            const ssize_t n = recv(fd, buffer + pendingLength[fd], BUFFER_SIZE - pendingLength[fd], 0);
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN)
                    continue;
                close(fd);
                continue;
            }
            int length = pendingLength[fd] + (int)n;
            int start = 0;
            /* k + 1 < length leaves a final lone CR held for the next read. Example:
               "version\r\nver" matches at k = 7, so the line is 7 bytes long and gets a reply;
               start becomes 9, and "ver" is moved to the front. */
            for (int k = 0; k + 1 < length; ++k) {
                if (buffer[k] == '\r' && buffer[k + 1] == '\n') {
                    if (k - start == 7 && memcmp(buffer + start, "version", 7) == 0)
                        send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
                    start = k + 2;
                    ++k;
                }
            }
            memmove(buffer, buffer + start, (size_t)(length - start));
            pendingLength[fd] = length - start;
            /* Without this reset, the next recv would get zero space and return 0, which the code
               above treats as a closed connection. */
            if (pendingLength[fd] == BUFFER_SIZE)
                pendingLength[fd] = 0; /* an overlong line: dropped */
        }
    }
}
