/*
 * Gives a test process its own Linux network namespace, so the fixed UDP ports are free there, or
 * else tells which port is taken. enterPrivateNetwork makes the namespace, maps the user's ids
 * when a user namespace was needed too, and finishes by raising loopback. heldServicePort is the
 * fallback for a shared network: it binds each port briefly and closes it again, so its answer
 * describes that moment and reserves nothing.
 */
#include "privatenet.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace svclinktest {

namespace {

bool writeFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel accepts an id map in one write, so a short write counts as failure and is not
    // continued.
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// A new namespace starts with its loopback down.
bool bringLoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that adding IFF_UP keeps the others.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

bool canBind(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

} // namespace

bool enterPrivateNetwork()
{
    const char* shared = getenv("SVCLINK_SHARED_NETWORK");
    if (shared && *shared)
        return false;
    // With the capability (root) a network namespace alone will do; without it, a user namespace
    // of our own grants it, mapping our ids onto themselves.
    if (unshare(CLONE_NEWNET) != 0) {
        // Read before unshare: inside a new user namespace without a map, getuid and getgid give
        // the overflow id instead of the real one.
        const unsigned uid = getuid(), gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        // Without privileges the kernel refuses a gid_map until setgroups is denied, so this write
        // comes before the maps.
        writeFile("/proc/self/setgroups", "deny");
        if (!writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    return bringLoopbackUp();
}

std::string heldServicePort()
{
    for (unsigned short port : {55555, 44420, 44421})
        if (!canBind(port))
            return "127.0.0.1:" + std::to_string(port) + " is held by another process";
    return std::string();
}

} // namespace svclinktest
