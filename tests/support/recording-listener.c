// Listens on TCP PORT (IPv4 and IPv6), says "listening", and prints every byte each connection
// sends, closing each without an answer: a host that pretends to be a computer, to show what a
// client would hand it.
//
//   pemrok-test-listener PORT

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    const int listener = socket(AF_INET6, SOCK_STREAM, 0);
    const int no = 0;
    const int yes = 1;
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in6 address = {0};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons((uint16_t)atoi(argv[1]));
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        perror("listen");
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    for (;;) {
        const int connection = accept(listener, NULL, NULL);
        if (connection < 0) {
            continue;
        }
        printf("connection\n");
        char buffer[4096];
        ssize_t got;
        while ((got = read(connection, buffer, sizeof buffer)) > 0) {
            fwrite(buffer, 1, (size_t)got, stdout);
            fflush(stdout);
        }
        close(connection);
    }
}
