/* Anchor for the relay: the floor of the logging contract. Connects to a console on 127.0.0.1:<port>,
 * reads <lines> lines ended by CR LF and writes each one to <log file> as an entry of its own with one
 * write (a fixed time stamp and tag in front, CR LF after, the file opened for appending), then prints the
 * seconds from the first byte to the last line. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: line_log_reader <port> <lines> <log file>\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const long wanted = atol(argv[2]);
    const int log = open(argv[3], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (log < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0) {
        perror("line_log_reader");
        return 1;
    }
    static const char stamp[] = "12/13/24 14:05:09: [MANAGEMENT], ";
    const size_t stampLength = sizeof stamp - 1;
    static char buffer[1 << 16];
    static char entry[4096];
    memcpy(entry, stamp, stampLength);
    size_t held = 0;
    long lines = 0;
    double first = 0;
    while (lines < wanted) {
        const ssize_t n = recv(fd, buffer + held, sizeof buffer - held, 0);
        if (n <= 0)
            break;
        if (first == 0)
            first = now();
        held += (size_t)n;
        size_t start = 0;
        for (size_t k = 0; k + 1 < held; ++k) {
            if (buffer[k] != '\r' || buffer[k + 1] != '\n')
                continue;
            const size_t length = k - start;
            if (length + stampLength + 2 <= sizeof entry) {
                memcpy(entry + stampLength, buffer + start, length);
                memcpy(entry + stampLength + length, "\r\n", 2);
                if (write(log, entry, stampLength + length + 2) < 0)
                    return 1;
            }
            ++lines;
            start = k + 2;
            ++k;
        }
        memmove(buffer, buffer + start, held - start);
        held -= start;
    }
    printf("%ld %.6f\n", lines, now() - first);
    return lines == wanted ? 0 : 1;
}
