/* The least a helper can do before its readiness report reaches the agent: start, connect to the
 * agent's port on 127.0.0.1, send one result frame ({"result":0} after the message id 0 and the
 * payload length, both 32-bit network order) and exit. Started exactly as the helper is, it gives
 * the floor of the ready time on this machine. Usage: baseline_ready <agent port> */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    static const char kPayload[] = "{\"result\":0}";
    unsigned char frame[8 + sizeof kPayload - 1];
    struct sockaddr_in agent;
    const uint32_t length = htonl((uint32_t)(sizeof kPayload - 1));
    const uint32_t id = htonl(0);
    const int one = 1;
    int fd;

    if (argc != 2) {
        return 2;
    }
    memset(&agent, 0, sizeof agent);
    agent.sin_family = AF_INET;
    agent.sin_port = htons((uint16_t)atoi(argv[1]));
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&agent, sizeof agent) != 0) {
        return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    memcpy(frame, &id, 4);
    memcpy(frame + 4, &length, 4);
    memcpy(frame + 8, kPayload, sizeof kPayload - 1);
    if (send(fd, frame, sizeof frame, MSG_NOSIGNAL) != (ssize_t)sizeof frame) {
        return 1;
    }
    close(fd);
    return 0;
}
