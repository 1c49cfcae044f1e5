/*
 * Forks a child that connects under effective uid 65534, sends one length-prefixed request and
 * reports through its exit status, so the test process keeps its own identity.
 */
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "PipeTestSupport.h"
#include "platform/NamedPipe.h"

bool ConnectAsOtherUser(const std::string& name, const std::string& request) {
    if (getuid() != 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, platform::PipePath(name).c_str(), sizeof address.sun_path - 1);
    std::string message(4, '\0');
    // Only the lowest byte of the four-byte length is filled, so a request must stay under 256
    // bytes; "intruder" gives 8, 0, 0, 0.
    message[0] = static_cast<char>(request.size());
    message += request;
    pid_t child = fork();
    if (child == 0) {
        if (seteuid(65534) != 0) _exit(1);
        // Must follow seteuid, which moves the file-system uid along with the effective one.
        setfsuid(0);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
        send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char answer[8];
        recv(fd, answer, sizeof answer, 0);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
