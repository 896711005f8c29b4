// A stand-in for a virtual machine's monitor: it speaks QMP on a local
// socket (greeting, replies, events between them, scripted failures) and
// records every command. What the commands set up it does for real, as the
// machine would:
//  - the serial port's chardev (server): it listens at the chardev's path and
//    bridges the connection to a raw pseudo-terminal, the guest's end of the
//    port, linked as ports/<port name> in its folder;
//  - the ivshmem device: it connects to the shared-memory socket, reads the
//    peer id and the memory descriptor, maps the memory and checks it is the
//    cluster's segment of the size the command names, and shows it to
//    guests as uio1 in its folder (uio0 is a device of other memory, for the
//    scan to pass over).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

namespace vqtest {

// One 8-byte value of the shared-memory exchange and the descriptor that
// came with it (-1 when none): the bytes read.
inline ssize_t receiveValue(int fd, int64_t &v, int &passed) {
  iovec iov{&v, sizeof(v)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  passed = -1;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
  return n;
}

class FakeVmMonitor {
 public:
  FakeVmMonitor() : folder("vq-vm") {
    ::mkdir(folder.file("ports").c_str(), 0700);
    listenFd = listenAt(qmpPath());
    stopFd[0] = stopFd[1] = -1;
    if (pipe2(stopFd, O_CLOEXEC) != 0) return;
    qmpThread = std::thread([this] { serveQmp(); });
  }
  ~FakeVmMonitor() {
    if (stopFd[1] >= 0 && write(stopFd[1], "x", 1) < 0) {
    }
    if (qmpThread.joinable()) qmpThread.join();
    for (auto &t : bridges) t.join();
    for (int fd : shmConn) close(fd);
    for (int fd : {listenFd, stopFd[0], stopFd[1], memoryFd})
      if (fd >= 0) close(fd);
  }

  std::string qmpPath() const { return folder.file("qmp.sock"); }
  std::string portsDir() const { return folder.file("ports"); }
  std::string uioPattern() const { return folder.file("uio%u"); }
  const std::string &dir() const { return folder.path(); }

  // The first command that contains needle gets this reply instead.
  void replyOnce(const std::string &needle, const std::string &replyText) {
    std::lock_guard<std::mutex> g(mu);
    scripted.push_back({needle, replyText, false});
  }
  // An event goes out before the reply to each command that contains needle.
  void eventBefore(const std::string &needle, const std::string &eventText) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back({needle, eventText, false});
  }

  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(mu);
    return log;
  }
  // Waits until n commands came; false when they did not within ms.
  bool waitForCommands(size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return log.size() >= n; });
  }

  // What the shared-memory exchange gave: the peer id, and the memory's size
  // when it matched the device's ("" when all was well).
  std::string memoryFault() {
    std::lock_guard<std::mutex> g(mu);
    return shmFault;
  }
  // What guests wrote to their ports, as 24-byte requests.
  std::vector<std::vector<uint32_t>> guestRequests() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::vector<uint32_t>> out;
    for (size_t at = 0; at + 24 <= fromGuest.size(); at += 24) {
      std::vector<uint32_t> words(6);
      std::memcpy(words.data(), fromGuest.data() + at, 24);
      out.push_back(words);
    }
    return out;
  }
  int64_t peerId() {
    std::lock_guard<std::mutex> g(mu);
    return shmPeerId;
  }

 private:
  struct Script {
    std::string needle, text;
    bool used;
  };

  static int listenAt(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }

  // Waits for fd or the stop pipe: true when fd is ready.
  bool waitFor(int fd, short events = POLLIN) {
    pollfd p[2] = {{fd, events, 0}, {stopFd[0], POLLIN, 0}};
    while (poll(p, 2, -1) < 0)
      if (errno != EINTR) return false;
    return !p[1].revents && p[0].revents;
  }

  // One JSON object from the client, braces in strings not counted.
  bool readObject(int fd, std::string &out) {
    out.clear();
    int depth = 0;
    bool inString = false, escaped = false;
    for (;;) {
      if (!waitFor(fd)) return false;
      char ch;
      if (read(fd, &ch, 1) != 1) return false;
      if (out.empty() && ch != '{') continue;
      out.push_back(ch);
      if (inString) {
        if (escaped) escaped = false;
        else if (ch == '\\') escaped = true;
        else if (ch == '"') inString = false;
      } else if (ch == '"') {
        inString = true;
      } else if (ch == '{') {
        depth++;
      } else if (ch == '}' && --depth == 0) {
        return true;
      }
    }
  }

  static void sendText(int fd, const std::string &text) {
    std::string line = text + "\r\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
    }
  }

  // The quoted value after "key": in text.
  static std::string value(const std::string &text, const std::string &key) {
    std::string k = "\"" + key + "\": \"";
    size_t at = text.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    return text.substr(at, text.find('"', at) - at);
  }

  void serveQmp() {
    while (waitFor(listenFd)) {
      int conn = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      sendText(conn, R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 8}}, "capabilities": []}})");
      std::string cmd;
      while (readObject(conn, cmd)) answer(conn, cmd);
      close(conn);
    }
  }

  void answer(int conn, const std::string &cmd) {
    std::string replyText = R"({"return": {}})";
    bool scriptedReply = false;
    {
      std::lock_guard<std::mutex> g(mu);
      for (auto &e : events)
        if (cmd.find(e.needle) != std::string::npos) sendText(conn, e.text);
      for (auto &s : scripted)
        if (!s.used && cmd.find(s.needle) != std::string::npos) {
          s.used = true;
          replyText = s.text;
          scriptedReply = true;
          break;
        }
    }
    if (!scriptedReply) {
      std::string fault = act(cmd);
      if (!fault.empty()) replyText = R"({"error": {"class": "GenericError", "desc": ")" + fault + "\"}}";
    }
    {
      std::lock_guard<std::mutex> g(mu);
      log.push_back(cmd);
    }
    cv.notify_all();
    sendText(conn, replyText);
  }

  // Does what the command sets up; "" or what went wrong.
  std::string act(const std::string &cmd) {
    if (cmd.find("\"chardev-add\"") != std::string::npos && cmd.find("\"server\": true") != std::string::npos) {
      std::string id = value(cmd, "id");
      return startPort(value(cmd, "path"), id.substr(id.find('-') + 1));
    }
    if (cmd.find("\"chardev-add\"") != std::string::npos) {
      shmPath = value(cmd, "path");
      return "";
    }
    if (cmd.find("\"ivshmem\"") != std::string::npos) return takeMemory(value(cmd, "size"));
    return "";
  }

  std::string startPort(const std::string &path, const std::string &clusterId) {
    int lfd = listenAt(path);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (lfd < 0 || master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "port set-up failed";
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    std::string link = portsDir() + "/zorvik-vq-vport-" + clusterId;
    ::unlink(link.c_str());
    if (symlink(ptsname(master), link.c_str()) != 0) return "port link failed";
    bridges.emplace_back([this, lfd, master, path] {
      bridge(lfd, master);
      ::unlink(path.c_str());
    });
    return "";
  }

  // Host connection <-> pseudo-terminal, until the guest closes its end or
  // the host goes.
  void bridge(int lfd, int master) {
    int host = waitFor(lfd) ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(lfd);
    while (host >= 0) {
      pollfd p[3] = {{master, POLLIN, 0}, {host, POLLIN, 0}, {stopFd[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0 && errno != EINTR) break;
      if (p[2].revents) break;
      char buf[512];
      if (p[0].revents & POLLIN) {
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) break;
        {
          std::lock_guard<std::mutex> g(mu);
          fromGuest.append(buf, static_cast<size_t>(n));
        }
        if (send(host, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      } else if (p[0].revents & (POLLHUP | POLLERR)) {
        break;  // the guest closed its port
      }
      if (p[1].revents) {
        ssize_t n = read(host, buf, sizeof(buf));
        if (n <= 0 || write(master, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    if (host >= 0) close(host);
    close(master);
  }

  // The cluster id at the end of a host socket path.
  static uint32_t clusterOf(const std::string &path) {
    return static_cast<uint32_t>(std::stoul(path.substr(path.rfind('-') + 1)));
  }

  // Maps the memory as the machine would: a segment starts with its magic
  // and its cluster id.
  static bool isSegmentOf(int fd, size_t size, uint32_t clusterId) {
    void *base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return false;
    uint32_t head[2];
    std::memcpy(head, base, sizeof(head));
    munmap(base, size);
    return head[0] == 0xB14C7007u && head[1] == clusterId;
  }

  std::string takeMemory(const std::string &size) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", shmPath.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string fault;
    int64_t id = -2, marker = 0;
    int none = -1, mem = -1;
    struct stat st {};
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
      fault = "no shared-memory server";
    } else if (receiveValue(fd, id, none) != 8 || none >= 0 || receiveValue(fd, marker, mem) != 8 || marker != -1 ||
               mem < 0) {
      fault = "bad shared-memory sequence";
    } else if (fstat(mem, &st) != 0 || size.empty() || size.back() != 'm' ||
               std::to_string(static_cast<uint64_t>(st.st_size) >> 20) + "m" != size) {
      fault = "memory size " + std::to_string(st.st_size) + " is not " + size;
    } else if (!isSegmentOf(mem, static_cast<size_t>(st.st_size), clusterOf(shmPath))) {
      fault = "the memory is not the cluster's segment";
    } else {
      std::string dummy = folder.file("uio0");
      testsupport::writeFile(dummy, std::string(8192, '\0'));
      std::string uio1 = folder.file("uio1");
      ::unlink(uio1.c_str());
      if (symlink(("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(mem)).c_str(), uio1.c_str()) != 0)
        fault = "uio link failed";
    }
    {
      std::lock_guard<std::mutex> g(mu);
      shmFault = fault;
      shmPeerId = id;
      if (fault.empty()) {
        memoryFd = mem;
        mem = -1;
      }
    }
    if (none >= 0) close(none);
    if (mem >= 0) close(mem);
    shmConn.push_back(fd);  // held like the machine holds it
    return fault;
  }

  testsupport::TempDir folder;
  int listenFd = -1;
  int stopFd[2];
  int memoryFd = -1;
  std::string shmPath;
  std::vector<int> shmConn;
  std::thread qmpThread;
  std::vector<std::thread> bridges;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  std::vector<Script> scripted, events;
  std::string shmFault = "no ivshmem device";
  std::string fromGuest;
  int64_t shmPeerId = -2;
};

}  // namespace vqtest
