/* Host-stack injection of the stand-in (option 134).
 *
 * A stack socket sends through the AF_PACKET socket of the interface like any
 * other, but with its own mark. An egress classifier on the interface (tc
 * clsact, a classic BPF program that matches the mark, and a mirred redirect
 * to the same interface's ingress) takes every frame with that mark before it
 * reaches the driver and hands it to the receive path: the host's stack takes
 * it as if it had arrived from the wire, and the link peer never sees it.
 * Frames leave only by the redirect, so the capture taps see them once, as
 * incoming, with the mark; the capture filter drops them there (kmu_iface.c).
 *
 * Receive on a stack socket sees what the host stack transmits: outgoing
 * frames, less the ones our own sockets sent.
 *
 * The redirect is installed once per interface over rtnetlink and left in
 * place: it only ever touches frames that carry the stack mark. */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <linux/tc_act/tc_mirred.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kmod_user/kmu_internal.h"

/* Priority and handle of our egress filter: fixed, so that installing it
 * again finds it in place. */
#define KMU_STACK_FILTER_PRIO 0xC0DE
#define KMU_STACK_FILTER_HANDLE 0x5a6f
#define KMU_NL_BUF 1024

typedef struct {
  union {
    struct nlmsghdr nlh;
    uint8_t bytes[KMU_NL_BUF];
  } u;
} nl_msg;

static struct tcmsg *nl_start(nl_msg *m, uint16_t type, uint16_t flags) {
  memset(m, 0, sizeof(*m));
  m->u.nlh.nlmsg_len = NLMSG_LENGTH(sizeof(struct tcmsg));
  m->u.nlh.nlmsg_type = type;
  m->u.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  m->u.nlh.nlmsg_seq = 1;
  return NLMSG_DATA(&m->u.nlh);
}

/* Appends one attribute; returns it, or NULL when the buffer is full. */
static struct rtattr *nl_put(nl_msg *m, uint16_t type, const void *data, size_t len) {
  size_t at = NLMSG_ALIGN(m->u.nlh.nlmsg_len);
  if (at + RTA_SPACE(len) > sizeof(m->u.bytes))
    return NULL;
  struct rtattr *rta = (struct rtattr *)(m->u.bytes + at);
  rta->rta_type = type;
  rta->rta_len = (unsigned short)RTA_LENGTH(len);
  if (len)
    memcpy(RTA_DATA(rta), data, len);
  m->u.nlh.nlmsg_len = (uint32_t)(at + RTA_SPACE(len));
  return rta;
}

static void nl_end_nest(nl_msg *m, struct rtattr *nest) {
  nest->rta_len = (unsigned short)(m->u.bytes + m->u.nlh.nlmsg_len - (uint8_t *)nest);
}

/* Sends the request and reads its acknowledgement; 0, or -1 with errno set
 * from the kernel's answer. */
static int nl_talk(nl_msg *m) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0)
    return -1;
  struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
  int rc = -1;
  if (sendto(fd, m->u.bytes, m->u.nlh.nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel)) < 0)
    goto out;
  uint8_t reply[KMU_NL_BUF];
  for (;;) {
    int n = (int)recv(fd, reply, sizeof(reply), 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      goto out;
    }
    for (struct nlmsghdr *h = (struct nlmsghdr *)reply; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != NLMSG_ERROR)
        continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr))) {
        errno = EPROTO;
        goto out;
      }
      const struct nlmsgerr *e = NLMSG_DATA(h);
      if (e->error == 0) {
        rc = 0;
      } else {
        errno = -e->error;
      }
      goto out;
    }
  }
out:;
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

/* The clsact qdisc that carries egress classifiers; one already there is
 * fine. */
static int add_clsact(int ifindex) {
  nl_msg m;
  struct tcmsg *t = nl_start(&m, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL);
  t->tcm_family = AF_UNSPEC;
  t->tcm_ifindex = ifindex;
  t->tcm_handle = TC_H_MAKE(TC_H_CLSACT, 0);
  t->tcm_parent = TC_H_CLSACT;
  if (!nl_put(&m, TCA_KIND, "clsact", sizeof("clsact")))
    return -1;
  if (nl_talk(&m) != 0 && errno != EEXIST)
    return -1;
  return 0;
}

/* Egress filter: frames with the stack mark go to the ingress of the same
 * interface and leave no further. */
static int add_redirect(int ifindex) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(SKF_AD_OFF + SKF_AD_MARK)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KMU_STACK_MARK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu), /* match, keep the class */
      BPF_STMT(BPF_RET | BPF_K, 0),           /* no match */
  };
  uint16_t ops_len = sizeof(code) / sizeof(code[0]);
  struct tc_mirred mirred = {
      .action = TC_ACT_STOLEN,
      .eaction = TCA_INGRESS_REDIR,
      .ifindex = (uint32_t)ifindex,
  };

  nl_msg m;
  struct tcmsg *t = nl_start(&m, RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL);
  t->tcm_family = AF_UNSPEC;
  t->tcm_ifindex = ifindex;
  t->tcm_parent = TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_EGRESS);
  t->tcm_handle = KMU_STACK_FILTER_HANDLE;
  t->tcm_info = TC_H_MAKE((uint32_t)KMU_STACK_FILTER_PRIO << 16, htons(ETH_P_ALL));
  struct rtattr *opts, *acts, *act, *act_opts;
  if (!nl_put(&m, TCA_KIND, "bpf", sizeof("bpf")) || !(opts = nl_put(&m, TCA_OPTIONS, NULL, 0)) ||
      !nl_put(&m, TCA_BPF_OPS_LEN, &ops_len, sizeof(ops_len)) || !nl_put(&m, TCA_BPF_OPS, code, sizeof(code)) ||
      !(acts = nl_put(&m, TCA_BPF_ACT, NULL, 0)) || !(act = nl_put(&m, 1, NULL, 0)) ||
      !nl_put(&m, TCA_ACT_KIND, "mirred", sizeof("mirred")) || !(act_opts = nl_put(&m, TCA_ACT_OPTIONS, NULL, 0)) ||
      !nl_put(&m, TCA_MIRRED_PARMS, &mirred, sizeof(mirred))) {
    errno = ENOBUFS;
    return -1;
  }
  nl_end_nest(&m, act_opts);
  nl_end_nest(&m, act);
  nl_end_nest(&m, acts);
  nl_end_nest(&m, opts);
  if (nl_talk(&m) != 0 && errno != EEXIST)
    return -1;
  return 0;
}

/* Sends of this interface from now on go into the host stack. */
int kmu_stack_attach(kmu_iface *ifc) {
  if (add_clsact(ifc->ifindex) != 0 || add_redirect(ifc->ifindex) != 0)
    return -1;
  uint32_t mark = KMU_STACK_MARK;
  return setsockopt(ifc->fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
}

/* Option 134: every bound interface, and every one bound later (kmu_bind). */
int kmu_stack_enable(kmu_socket *s) {
  if (atomic_load(&s->stack_injection))
    return 0;
  int count = atomic_load(&s->iface_count);
  for (int i = 0; i < count; i++) {
    if (kmu_stack_attach(&s->ifaces[i]) != 0) {
      /* Sends of the interfaces done so far go back to the wire. */
      int saved = errno;
      uint32_t mark = KMU_SEND_MARK;
      for (int j = 0; j < i; j++)
        setsockopt(s->ifaces[j].fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark));
      errno = saved;
      return -1;
    }
  }
  atomic_store(&s->stack_injection, 1);
  return kmu_iface_refresh_filters(s, count);
}

/* The receive path picks the protocol handler by the frame's EtherType, so
 * the send names it rather than leaving it to the kernel's guess. */
ssize_t kmu_stack_send(const kmu_iface *ifc, const void *buf, size_t len, int flags) {
  const uint8_t *f = buf;
  if (len < ETH_HLEN) {
    errno = EINVAL;
    return -1;
  }
  struct sockaddr_ll to = {
      .sll_family = AF_PACKET,
      .sll_protocol = htons((uint16_t)(f[12] << 8 | f[13])),
      .sll_ifindex = ifc->ifindex,
      .sll_halen = ETH_ALEN,
  };
  memcpy(to.sll_addr, f, ETH_ALEN);
  return sendto(ifc->fd, buf, len, flags, (struct sockaddr *)&to, sizeof(to));
}
