/*
 * Preloaded into smbcacls, which can only reach servers on the standard SMB
 * ports: its connections to port 445 go to the port in
 * ORVANE_TEST_SMB_PORT instead, where the sandbox's smbd listens.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

__attribute__((visibility("default"))) int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
    static int (*real_connect)(int, const struct sockaddr *, socklen_t);
    if (real_connect == NULL)
        real_connect = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
    const char *port = getenv("ORVANE_TEST_SMB_PORT");
    if (port != NULL && addr != NULL && addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in in;
        memcpy(&in, addr, sizeof in);
        if (ntohs(in.sin_port) == 445) {
            in.sin_port = htons((unsigned short)atoi(port));
            return real_connect(fd, (const struct sockaddr *)&in, sizeof in);
        }
    }
    return real_connect(fd, addr, len);
}
