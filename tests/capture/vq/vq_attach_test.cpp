// Attaching from other processes and from virtual machines: the registry of
// attached clusters seen from the attaching process, registration through a
// stand-in machine monitor, a guest process on the stand-in's port and
// memory, the host's referee thread, and who gets the shared memory.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <vector>

#include "FakeVmMonitor.h"
#include "VqTestUtil.h"

namespace {

using vqtest::ChildProgram;
using vqtest::ClusterPtr;
using vqtest::FakeVmMonitor;

// Path of the helper program the tests start as the other process. Its first argument picks the
// role: "twice" attaches from this host, "guest" plays the virtual machine's side.
std::string attacher() { return std::string(TARVEX_BINARY_DIR) + "/tests/capture/vq/zorvik_vq_attacher"; }

// Gives each test a cluster with one queue and one pool, plus the monitor commands expected for
// its id. Those commands are compared as whole strings, so spacing and key order count as much as
// content.
class AttachTest : public vqtest::HugepageTest {
 protected:
  void SetUp() override {
    HugepageTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the mount point is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Host socket paths carry the cluster id: one per test process.
    id = 35000 + static_cast<uint32_t>(getpid() % 20000);
    cluster.reset(zorvik_vq_create_cluster(id, 1536, 0, 4096, -1, mountPoint().c_str(), 0));
    ASSERT_NE(cluster, nullptr) << strerror(errno);
    ASSERT_EQ(zorvik_vq_create_queue_and_pool(cluster.get(), 1024, 8, &queue, &pool), 0);
    qid = zorvik_vq_get_queue_id(queue);
  }
  // The cluster goes before the base tear-down because its segment lives under the base class's
  // mount point. A test may have reset it already, or SetUp may have stopped early; resetting an
  // empty pointer does nothing.
  void TearDown() override {
    cluster.reset();
    HugepageTest::TearDown();
  }

  std::string sid() const { return std::to_string(id); }
  std::string shmemSocket() const { return "/tmp/zorvik-vq-kvm-shmem-sock-" + sid(); }

  // Size in the unit the memory device's "size" argument uses. Segments are whole 2 MiB pages, so
  // the shift loses nothing: 20971520 bytes give 20.
  uint64_t megabytes() const {
    void *base;
    uint64_t size;
    zorvik_vq_cluster_memory_info(cluster.get(), &base, &size);
    return size >> 20;
  }

  // Each device is removed before the chardev it uses, because a chardev still in use cannot be
  // removed. The virtio-serial device was added without an id, so five additions are matched by
  // only four removals.
  std::vector<std::string> removals() const {
    return {R"({"execute": "device_del", "arguments": {"id": "shmem-)" + sid() + "\"}}",
            R"({"execute": "chardev-remove", "arguments": {"id": "shmemsock-)" + sid() + "\"}}",
            R"({"execute": "device_del", "arguments": {"id": "vport-)" + sid() + "\"}}",
            R"({"execute": "chardev-remove", "arguments": {"id": "vportsock-)" + sid() + "\"}}"};
  }
  // A chardev comes before the device that names it, and virtio-serial before the port that plugs
  // into it. The port's socket has "server": true, so the machine listens there; the memory socket
  // has "server": false, so the machine connects to a socket the host must already be serving.
  std::vector<std::string> additions() const {
    return {R"({"execute": "device_add", "arguments": {"driver": "virtio-serial"}})",
            R"({"execute": "chardev-add", "arguments": {"id": "vportsock-)" + sid() +
                R"(", "backend": {"type": "socket", "data": {"addr": {"type": "unix", "data": {"path": "/tmp/zorvik-vq-kvm-vport-sock-)" +
                sid() + R"("}}, "server": true, "wait": false}}}})",
            R"({"execute": "device_add", "arguments": {"driver": "virtserialport", "chardev": "vportsock-)" + sid() +
                R"(", "name": "zorvik-vq-vport-)" + sid() + R"(", "id": "vport-)" + sid() + "\"}}",
            R"({"execute": "chardev-add", "arguments": {"id": "shmemsock-)" + sid() +
                R"(", "backend": {"type": "socket", "data": {"addr": {"type": "unix", "data": {"path": "/tmp/zorvik-vq-kvm-shmem-sock-)" +
                sid() + R"("}}, "server": false, "wait": false}}}})",
            R"({"execute": "device_add", "arguments": {"driver": "ivshmem", "chardev": "shmemsock-)" + sid() +
                R"(", "size": ")" + std::to_string(megabytes()) + R"(m", "ioeventfd": "false", "id": "shmem-)" + sid() +
                "\"}}"};
  }
  // The commands of a registration whose first n additions went through.
  std::vector<std::string> registration(size_t n) const {
    std::vector<std::string> all = {R"({"execute": "qmp_capabilities"})"};
    for (auto &r : removals()) all.push_back(r);
    auto adds = additions();
    all.insert(all.end(), adds.begin(), adds.begin() + static_cast<long>(n));
    return all;
  }
  // With fewer than n entries the whole list is returned, so a short record fails the comparison
  // instead of reading before the start.
  static std::vector<std::string> tail(const std::vector<std::string> &v, size_t n) {
    return std::vector<std::string>(v.end() - static_cast<long>(std::min(n, v.size())), v.end());
  }

  // Puts the number in the first four bytes, in host byte order, and retries until the queue takes
  // the packet. With a full queue it returns only once a receiver makes room. The data address is
  // looked up on each call, so nothing relies on h naming the same buffer after a send.
  void send(VQBufferHandle &h, uint32_t number) {
    uint8_t *data = zorvik_vq_cluster_buffer_data(h, cluster.get());
    memset(data, 0x5A, 64);
    memcpy(data, &number, sizeof(number));
    h->length = 64;
    while (zorvik_vq_send_pkt(queue, &h, 1) <= 0) usleep(1);
  }

  // Lies in 35000 to 54999. The referee test adds 20000 for its second cluster, which gives 55000
  // to 74999, so that id cannot equal the main id of any test process.
  uint32_t id = 0;
  uint32_t qid = 0;
  ClusterPtr cluster;
  // Queue and pool come from the cluster and are not released separately; use them only while the
  // cluster is alive.
  VQQueue *queue = nullptr;
  VQBufferPool *pool = nullptr;
};

TEST_F(AttachTest, AnotherProcessMapsOnceAndTheLastPutUnmaps) {
  ChildProgram other(attacher(), {"twice", mountPoint(), sid(), std::to_string(qid)});
  ASSERT_EQ(other.line(), "use=2 maps=1 stats=0") << "queue and pool share one mapping; statistics start at 0";
  // Only the side the child attached is taken. Having created the queue does not make this process
  // the holder of its send side.
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_RECV), 1);
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_SEND), 0);
  ASSERT_TRUE(other.say("go"));
  EXPECT_EQ(other.line(), "use=1 maps=1");
  EXPECT_EQ(other.line(), "found=0 maps=0") << "the second put unmaps";
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_RECV), 0);
  ASSERT_TRUE(other.say("again"));
  ASSERT_EQ(other.line(), "holding");
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_RECV), 1);
  // The child gets no chance to detach, so the side can become free only through something that
  // ends with the process itself.
  other.killHard();
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_RECV), 0) << "free again after kill -9";
  EXPECT_EQ(zorvik_vq_cluster_queue_status(cluster.get(), qid, ZORVIK_VQ_SIDE_RECV), 0);
}

TEST_F(AttachTest, RegistrationSendsTheCommandsInOrderAndDestructionUndoesThem) {
  FakeVmMonitor vm;
  // A reply longer than any buffer, and an event with braces in its strings,
  // must not put the replies that follow out of step.
  vm.replyOnce(R"("id": "shmem-)", R"({"error": {"class": "DeviceNotFound", "desc": ")" + std::string(5000, '{') +
                                         R"("}})");
  // The text closes two braces, opens one, then has an escaped quote and another closing brace.
  // Counting braces without tracking strings would end the event too early, and overlooking the
  // backslash would leave the string too early.
  vm.eventBefore("virtio-serial",
                 R"({"timestamp": {"seconds": 1, "microseconds": 2}, "event": "NOTE", "data": {"text": "}}{ \"}"}})");
  auto start = std::chrono::steady_clock::now();
  // The DeviceNotFound error answers the first removal. Registration still succeeds, because
  // having nothing to remove is not a failure; a refused addition is, as the next test shows.
  ASSERT_EQ(zorvik_vq_vm_register(cluster.get(), vm.qmpPath().c_str()), 0);
  // Out of step, a reply would wait for the monitor's silence to time out.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  EXPECT_EQ(vm.commands(), registration(5));
  EXPECT_EQ(vm.memoryFault(), "") << "the memory reached the machine with the size the device names";
  EXPECT_EQ(vm.peerId(), 0);
  struct stat st;
  ASSERT_EQ(stat(shmemSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(zorvik_vq_vm_start_referee(cluster.get()), 0);

  cluster.reset();
  // Ten commands from the registration plus the four removals make 14.
  ASSERT_TRUE(vm.waitForCommands(14));
  EXPECT_EQ(tail(vm.commands(), 4), removals()) << "destroying the cluster lets the machine go";
  EXPECT_NE(stat(shmemSocket().c_str(), &st), 0) << "the shared-memory server is gone";
}

// All cases use the same cluster with a fresh monitor each time, so they also show that a failed
// registration leaves the cluster able to register again.
TEST_F(AttachTest, AFailedRegistrationRemovesWhatItAdded) {
  EXPECT_EQ(zorvik_vq_vm_start_referee(cluster.get()), -1) << "no machine registered";
  struct {
    const char *needle;  // the failing command
    size_t added;        // additions sent, the failing one included
  } cases[] = {{R"("driver": "virtio-serial")", 1}, {R"("driver": "virtserialport")", 3}, {R"("driver": "ivshmem")", 5}};
  for (auto &c : cases) {
    FakeVmMonitor vm;
    vm.replyOnce(c.needle, R"({"error": {"class": "GenericError", "desc": "refused"}})");
    EXPECT_EQ(zorvik_vq_vm_register(cluster.get(), vm.qmpPath().c_str()), -1) << c.needle;
    auto want = registration(c.added);
    // All four removals are sent however far the registration got. With virtserialport refused,
    // the list is 1 + 4 + 3 commands and then 4 removals, 12 in all, although the shared-memory
    // objects were never added.
    for (auto &r : removals()) want.push_back(r);
    ASSERT_TRUE(vm.waitForCommands(want.size())) << c.needle;
    EXPECT_EQ(vm.commands(), want) << c.needle;
  }
  EXPECT_EQ(zorvik_vq_vm_register(cluster.get(), "/nonexistent/qmp.sock"), -1);
}

TEST_F(AttachTest, GuestReceivesAHundredThousandInOrderAndItsPortClosingLetsItGo) {
  FakeVmMonitor vm;
  ASSERT_EQ(zorvik_vq_vm_register(cluster.get(), vm.qmpPath().c_str()), 0);
  ASSERT_EQ(zorvik_vq_vm_start_referee(cluster.get()), 0);
  ChildProgram guest(attacher(), {"guest", vm.dir(), sid(), std::to_string(qid), "100000"});
  ASSERT_EQ(guest.line(), "ready status=1,0 device=uio1") << "the scan passed over uio0";
  VQBufferHandle h = zorvik_vq_get_packet_handle(cluster.get());
  // The queue was created with size 1024, so the run goes round it about 97 times and the sender
  // depends on the guest draining it. Sending starts only after the guest's "ready" line.
  for (uint32_t n = 0; n < 100000; n++) send(h, n);
  EXPECT_EQ(guest.line(60000), "first=0 count=100000 out_of_order=0");
  EXPECT_EQ(guest.wait(), 0);
  // The removals show that the referee has noticed the port closing. Checked sooner, the queue and
  // pool could still be held for the machine.
  ASSERT_TRUE(vm.waitForCommands(14));
  EXPECT_EQ(tail(vm.commands(), 4), removals());
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_RECV), 0) << "the machine's hold was dropped";
  VQBufferPool *again = zorvik_vq_attach_remote_pool(id, qid);
  EXPECT_NE(again, nullptr) << "and its pool: " << strerror(errno);
  zorvik_vq_detach_remote_pool(again);
}

TEST_F(AttachTest, AGuestWaitsAboutASecondForAnAnswer) {
  FakeVmMonitor vm;
  ASSERT_EQ(zorvik_vq_vm_register(cluster.get(), vm.qmpPath().c_str()), 0);
  // No referee thread: nobody answers.
  auto start = std::chrono::steady_clock::now();
  ChildProgram guest(attacher(), {"guest", vm.dir(), sid(), std::to_string(qid), "1"});
  EXPECT_EQ(guest.wait(), 1);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The measured time includes starting the child, hence an upper bound well above one second. The
  // lower bound rules out a guest that gives up at once.
  EXPECT_GT(seconds, 0.9);
  EXPECT_LT(seconds, 3.0);
}

TEST_F(AttachTest, AGuestThatFindsNoMemoryUnlocksTheClusterItLocked) {
  FakeVmMonitor vm;
  ASSERT_EQ(zorvik_vq_vm_register(cluster.get(), vm.qmpPath().c_str()), 0);
  ASSERT_EQ(zorvik_vq_vm_start_referee(cluster.get()), 0);
  ASSERT_EQ(unlink((vm.dir() + "/uio1").c_str()), 0);  // the scan finds only other memory
  ChildProgram guest(attacher(), {"guest", vm.dir(), sid(), std::to_string(qid), "1"});
  EXPECT_EQ(guest.wait(), 1);
  // The words are cluster, type, object, mask, operation and status, as in the referee test below:
  // 137 locks and 138 unlocks. The guest gave back the cluster and never got as far as asking for
  // the queue.
  std::vector<std::vector<uint32_t>> want = {{id, 0, 0, 0, 137, 0}, {id, 0, 0, 0, 138, 0}};
  EXPECT_EQ(vm.guestRequests(), want);
}

// The test plays the guest on the raw port.
class RefereeTest : public AttachTest {
 protected:
  // Sends one request of six 32-bit words and returns the four-byte answer. The pieces must add up
  // to 24 bytes; the pause after each lets the referee see them as separate reads. The answer may
  // also arrive in parts, so it is collected until complete. -100 means no answer came and differs
  // from every result the steps expect.
  int32_t ask(const std::vector<uint32_t> &words, std::vector<size_t> pieces = {24}) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(words.data());
    size_t at = 0;
    for (size_t n : pieces) {
      EXPECT_EQ(write(port, bytes + at, n), static_cast<ssize_t>(n));
      at += n;
      usleep(2000);
    }
    int32_t result = -100;
    uint8_t got[4];
    size_t have = 0;
    while (have < 4) {
      pollfd p{port, POLLIN, 0};
      if (poll(&p, 1, 3000) != 1) return -100;
      ssize_t n = read(port, got + have, 4 - have);
      if (n <= 0) return -100;
      have += static_cast<size_t>(n);
    }
    memcpy(&result, got, 4);
    return result;
  }
  int port = -1;
};

TEST_F(RefereeTest, ServesOnlyWhatTheMachineMayTouchAndReleasesItAll) {
  FakeVmMonitor vm;
  ASSERT_EQ(zorvik_vq_vm_register(cluster.get(), vm.qmpPath().c_str()), 0);
  ASSERT_EQ(zorvik_vq_vm_start_referee(cluster.get()), 0);
  // O_NOCTTY keeps the port from becoming this process's controlling terminal should it be a
  // terminal device.
  port = open((vm.portsDir() + "/zorvik-vq-vport-" + sid()).c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(port, 0) << strerror(errno);
  // A cluster of this host that the machine was not given.
  ClusterPtr other(zorvik_vq_create_cluster(id + 20000, 1536, 0, 32, -1, mountPoint().c_str(), 0));
  ASSERT_NE(other, nullptr) << strerror(errno);
  // This process holds the send side itself.
  VQQueue *producer = zorvik_vq_attach_remote_queue(id, qid, ZORVIK_VQ_SIDE_SEND);
  ASSERT_NE(producer, nullptr) << strerror(errno);

  // The steps build on each other, so their order matters. The machine takes mask 1, the receive
  // side, while this process holds mask 2, the send side; the status is therefore 1 + 2 = 3. The
  // pool is locked last, after the refused unlock that needs it to be still unlocked.
  struct {
    const char *what;
    // Type 0 is the cluster, 1 a queue and 2 a pool. The pieces 5, 11, 8 cut the request inside
    // its second word and again after its fourth.
    std::vector<uint32_t> request;  // cluster, type, object, mask, operation, status
    std::vector<size_t> pieces;
    int32_t result;
  } steps[] = {
      {"lock the cluster", {id, 0, 0, 0, 137, 0}, {24}, 0},
      {"a cluster it was not given", {id + 20000, 0, 0, 0, 137, 0}, {24}, -1},
      {"receive side, written in parts", {id, 1, qid, 1, 137, 0}, {5, 11, 8}, 0},
      {"the send side is taken", {id, 1, qid, 2, 137, 0}, {24}, -1},
      {"status: both sides held", {id, 1, qid, 0, 191, 0}, {24}, 3},
      {"unlock what another holds", {id, 1, qid, 2, 138, 0}, {24}, -1},
      {"unlock what was never locked", {id, 2, qid, 1, 138, 0}, {24}, -1},
      {"unknown operation", {id, 1, qid, 1, 5, 0}, {24}, -1},
      {"lock the pool", {id, 2, qid, 1, 137, 0}, {24}, 0},
  };
  for (auto &s : steps) EXPECT_EQ(ask(s.request, s.pieces), s.result) << s.what;
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_SEND), 1) << "refused unlocks released nothing";
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_RECV), 1);

  // No unlock is sent for the cluster, the receive side or the pool; closing the port alone has to
  // release all three.
  close(port);
  ASSERT_TRUE(vm.waitForCommands(14));
  EXPECT_EQ(tail(vm.commands(), 4), removals());
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_RECV), 0) << "what the machine held is free";
  EXPECT_EQ(zorvik_vq_queue_status(queue, ZORVIK_VQ_SIDE_SEND), 1) << "what this process holds is not";
  VQBufferPool *p = zorvik_vq_attach_remote_pool(id, qid);
  EXPECT_NE(p, nullptr) << strerror(errno);
  zorvik_vq_detach_remote_pool(p);
  zorvik_vq_detach_remote_queue(producer);
}

// A child connects to the shared-memory socket, as root or as another user,
// and reports what it got: 0 the descriptor, 1 no descriptor, 2 no connection.
int shmemPeer(const std::string &path, uid_t uid) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // The group is changed first, since after giving up root the process could no longer do it.
    // Status 9 keeps a failed switch apart from the real outcomes.
    if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(9);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) _exit(2);
    // A server that accepts the connection but stays silent ends in outcome 1 instead of hanging
    // the test.
    struct timeval wait = {3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // The descriptor need not come with the first value, so a second one is read before giving up.
    for (int i = 0; i < 2; i++) {
      int64_t v;
      int passed;
      if (vqtest::receiveValue(fd, v, passed) <= 0) _exit(1);
      if (passed >= 0) _exit(0);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(AttachTest, SharedMemoryGoesOnlyToOurOwnUser) {
  FakeVmMonitor vm;
  ASSERT_EQ(zorvik_vq_vm_register(cluster.get(), vm.qmpPath().c_str()), 0);
  // Two barriers are tested apart. With mode 0600 the file permissions stop user 65534 at connect,
  // outcome 2. With 0666 the connection succeeds, yet no descriptor arrives, outcome 1, so the
  // refusal does not rest on the socket's mode alone.
  struct {
    const char *what;
    uid_t uid;
    mode_t mode;  // of the socket, as the test sets it
    int outcome;
  } cases[] = {{"root", 0, 0600, 0},
               {"another user, socket as made", 65534, 0600, 2},
               {"another user, socket opened up", 65534, 0666, 1}};
  for (auto &c : cases) {
    ASSERT_EQ(chmod(shmemSocket().c_str(), c.mode), 0);
    EXPECT_EQ(shmemPeer(shmemSocket(), c.uid), c.outcome) << c.what;
  }
}

}  // namespace
