#include "sandbox/broker.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/bpf.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/landlock.h"

using namespace sandbox;
using testing_support::runFilter;

namespace {

// Which named sockets the command reaches: beneath the worktree or an extra
// entry, an entry itself, or one it bound under this broker; nothing else,
// however close its name.
TEST(Broker, NamedSocketDecisions) {
  const SocketPolicy policy{7,
                            {{"/work/wt", std::nullopt},
                             {"/var/run/listed.sock", FileId{9, 90}},
                             {"/srv/extra", FileId{9, 91}}}};
  const struct {
    const char* name;
    NamedSocketFacts facts;
    int want;
  } rows[] = {
      {"in the worktree", {"/work/wt/srv.sock", {1, 1}, false}, 0},
      {"deep in the worktree", {"/work/wt/a/b/c.sock", {1, 2}, false}, 0},
      {"the listed socket, by identity", {"/var/run/listed.sock", {9, 90}, false}, 0},
      {"the listed socket moved, same file", {"/elsewhere.sock", {9, 90}, false}, 0},
      {"beneath an extra directory", {"/srv/extra/x.sock", {9, 5}, false}, 0},
      {"a sibling named like the worktree", {"/work/wt2/srv.sock", {1, 3}, false}, EACCES},
      {"the worktree's parent", {"/work/srv.sock", {1, 4}, false}, EACCES},
      {"in /tmp, made outside", {"/tmp/tmux-0/default", {2, 7}, false}, EACCES},
      {"in /tmp, bound by the command", {"/tmp/own.sock", {2, 8}, true}, 0},
      {"the system bus", {"/run/dbus/system_bus_socket", {3, 1}, false}, EACCES},
      {"a place the kernel could not name", {"", {3, 2}, false}, EACCES},
      {"same inode, other device", {"/var/run/other.sock", {8, 90}, false}, EACCES},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decideNamedConnect(policy, r.facts), r.want);
  }
  EXPECT_EQ(decideNamedConnect(SocketPolicy{7, {}}, {"/work/wt/srv.sock", {1, 1}, false}),
            EACCES);
}

TEST(Broker, PlaceBeneath) {
  const struct {
    const char* place;
    const char* dir;
    bool want;
  } rows[] = {
      {"/a/b", "/a", true},     {"/a", "/a", true},     {"/ab", "/a", false},
      {"/a/b", "/a/b/c", false}, {"/x", "/", true},      {"", "/a", false},
      {"/a", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(placeBeneath(r.place, r.dir), r.want) << r.place << " " << r.dir;
}

// Abstract names: the kernel's scope from ABI 6, the broker's record before.
TEST(Broker, AbstractDecisions) {
  for (int abi = 1; abi <= 8; ++abi) {
    SCOPED_TRACE(abi);
    EXPECT_EQ(decideAbstractConnect(abi, true), 0);
    EXPECT_EQ(decideAbstractConnect(abi, false), abi >= 6 ? 0 : EPERM);
  }
}

// Processes: inside means the broker or a descendant; a group must be
// inside whole; every process and every user's never are.
TEST(Broker, ProcessDecisions) {
  // 100 is the broker; 101 its command; 102 the command's child; 200 an
  // outsider whose parent is 1; 300 orphaned to nobody.
  const std::map<pid_t, pid_t> parent = {{100, 50}, {101, 100}, {102, 101}, {103, 102},
                                         {200, 1},  {50, 1},    {300, 0}};
  const auto parentOf = [&](pid_t p) {
    const auto it = parent.find(p);
    return it == parent.end() ? 0 : it->second;
  };
  const struct {
    pid_t pid;
    bool inside;
  } pids[] = {{100, true}, {101, true}, {103, true}, {50, false},
              {200, false}, {1, false},  {300, false}, {999, false}};
  for (const auto& p : pids) EXPECT_EQ(processInside(p.pid, 100, parentOf), p.inside) << p.pid;
  // A loop in what /proc answered mid-change ends.
  EXPECT_FALSE(processInside(7, 100, [](pid_t p) { return p == 7 ? 8 : 7; }));

  const struct {
    const char* name;
    TargetKind kind;
    std::vector<bool> inside;
    int want;
  } rows[] = {
      {"own process", TargetKind::process, {true}, 0},
      {"outside process", TargetKind::process, {false}, EPERM},
      {"gone: the kernel answers", TargetKind::process, {}, 0},
      {"group inside", TargetKind::group, {true, true}, 0},
      {"group with one outside", TargetKind::group, {true, false, true}, EPERM},
      {"empty group: the kernel answers", TargetKind::group, {}, 0},
      {"every process", TargetKind::everyProcess, {}, EPERM},
      {"every process, all inside", TargetKind::everyProcess, {true}, EPERM},
      {"a user's processes", TargetKind::user, {}, EPERM},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(decideProcessTarget(r.kind, r.inside), r.want);
  }
}

TEST(Broker, RunsBelowABI9Only) {
  const struct {
    int abi;
    bool runs;
    const char* decidedBy;
  } rows[] = {{0, false, "refused (fallback)"}, {1, true, "broker"}, {5, true, "broker"},
              {6, true, "broker"},              {8, true, "broker"}, {9, false, "kernel (ABI 9)"},
              {11, false, "kernel (ABI 9)"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.abi);
    EXPECT_EQ(brokerRuns(r.abi), r.runs);
    EXPECT_EQ(namedSocketsDecidedBy(r.abi), r.decidedBy);
  }
}

TEST(Broker, CallsPerEntry) {
  constexpr int x32 = 0x40000000;
  const struct {
    std::uint32_t arch;
    int nr;
    BrokerCall want;
  } rows[] = {
      {AUDIT_ARCH_X86_64, 42, BrokerCall::connect},
      {AUDIT_ARCH_X86_64, 49, BrokerCall::bind},
      {AUDIT_ARCH_X86_64, x32 | 42, BrokerCall::connect},
      {AUDIT_ARCH_X86_64, x32 | 49, BrokerCall::bind},
      {AUDIT_ARCH_I386, 362, BrokerCall::connect},
      {AUDIT_ARCH_I386, 361, BrokerCall::bind},
      {AUDIT_ARCH_X86_64, 62, BrokerCall::kill},
      {AUDIT_ARCH_I386, 37, BrokerCall::kill},
      {AUDIT_ARCH_X86_64, 200, BrokerCall::threadKill},
      {AUDIT_ARCH_X86_64, 129, BrokerCall::threadKill},
      {AUDIT_ARCH_X86_64, x32 | 524, BrokerCall::threadKill},
      {AUDIT_ARCH_X86_64, 234, BrokerCall::tgKill},
      {AUDIT_ARCH_X86_64, x32 | 536, BrokerCall::tgKill},
      {AUDIT_ARCH_I386, 270, BrokerCall::tgKill},
      {AUDIT_ARCH_X86_64, 424, BrokerCall::pidfdSignal},
      {AUDIT_ARCH_X86_64, 302, BrokerCall::prlimit},
      {AUDIT_ARCH_I386, 340, BrokerCall::prlimit},
      {AUDIT_ARCH_X86_64, 141, BrokerCall::setPriority},
      {AUDIT_ARCH_I386, 97, BrokerCall::setPriority},
      {AUDIT_ARCH_X86_64, 0, BrokerCall::none},
      {AUDIT_ARCH_I386, 42, BrokerCall::none},
      {AUDIT_ARCH_AARCH64, 203, BrokerCall::none},
  };
  for (const auto& r : rows) EXPECT_EQ(brokerCallFor(r.arch, r.nr), r.want) << r.arch << " " << r.nr;
}

seccomp_data call(std::uint32_t arch, int nr, std::uint64_t a0 = 0, std::uint64_t a1 = 0) {
  seccomp_data d{};
  d.arch = arch;
  d.nr = nr;
  d.args[0] = a0;
  d.args[1] = a1;
  d.args[2] = 0x7ffc0000;
  return d;
}

// What the command's filter answers, per entry and per ABI: the socket
// calls on every ABI below 9, signals below 6, limits and priorities of
// other processes below 9; the calls that name the caller itself, and
// everything else, pass.
TEST(Broker, FilterAnswers) {
  constexpr std::uint32_t allow = SECCOMP_RET_ALLOW, notify = SECCOMP_RET_USER_NOTIF,
                          eacces = SECCOMP_RET_ERRNO | EACCES, enosys = SECCOMP_RET_ERRNO | ENOSYS;
  constexpr std::uint32_t x64 = AUDIT_ARCH_X86_64, i386 = AUDIT_ARCH_I386;
  constexpr int x32 = 0x40000000;
  const std::uint64_t high = 0xdead000000000000ull;
  struct Row {
    const char* name;
    seccomp_data data;
    std::uint32_t below6, from6;
  };
  const Row rows[] = {
      {"connect", call(x64, 42, 3), notify, notify},
      {"bind", call(x64, 49, 3), notify, notify},
      {"x32 connect", call(x64, x32 | 42, 3), notify, notify},
      {"i386 connect", call(i386, 362, 3), notify, notify},
      {"i386 bind", call(i386, 361, 3), notify, notify},
      {"unix stream socket", call(x64, 41, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC), allow, allow},
      {"unix seqpacket socket", call(x64, 41, AF_UNIX, SOCK_SEQPACKET), allow, allow},
      {"unix datagram socket", call(x64, 41, AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK), eacces, eacces},
      {"unix raw socket", call(x64, 41, AF_UNIX, SOCK_RAW), eacces, eacces},
      {"unix datagram pair", call(x64, 53, AF_UNIX, SOCK_DGRAM), eacces, eacces},
      {"unix datagram, high bits", call(x64, 41, high | AF_UNIX, high | SOCK_DGRAM), eacces, eacces},
      {"x32 unix datagram", call(x64, x32 | 41, AF_UNIX, SOCK_DGRAM), eacces, eacces},
      {"i386 unix datagram", call(i386, 359, AF_UNIX, SOCK_DGRAM), eacces, eacces},
      {"i386 unix datagram pair", call(i386, 360, AF_UNIX, SOCK_DGRAM), eacces, eacces},
      {"inet datagram", call(x64, 41, AF_INET, SOCK_DGRAM), allow, allow},
      {"netlink raw", call(x64, 41, AF_NETLINK, SOCK_RAW), allow, allow},
      {"io_uring_setup", call(x64, 425), enosys, enosys},
      {"i386 io_uring_setup", call(i386, 425), enosys, enosys},
      {"seccomp with a listener", call(x64, 317, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER), eacces, eacces},
      {"i386 seccomp with a listener", call(i386, 354, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_TSYNC), eacces, eacces},
      {"seccomp, plain filter", call(x64, 317, SECCOMP_SET_MODE_FILTER, 0), allow, allow},
      {"socketcall connect", call(i386, 102, 3), eacces, eacces},
      {"socketcall socket", call(i386, 102, 1), eacces, eacces},
      {"socketcall sendmsg", call(i386, 102, 16), allow, allow},
      {"kill", call(x64, 62, 1234, SIGTERM), notify, allow},
      {"tgkill", call(x64, 234, 1234, 1234), notify, allow},
      {"x32 rt_sigqueueinfo", call(x64, x32 | 524, 1234), notify, allow},
      {"i386 kill", call(i386, 37, 1234), notify, allow},
      {"pidfd_send_signal", call(x64, 424, 5), notify, allow},
      {"prlimit64 of itself", call(x64, 302, 0), allow, allow},
      {"prlimit64 of another", call(x64, 302, 1234), notify, notify},
      {"setpriority of itself", call(x64, 141, PRIO_PROCESS, 0), allow, allow},
      {"setpriority of another", call(x64, 141, PRIO_PROCESS, 1234), notify, notify},
      {"setpriority of its group", call(x64, 141, PRIO_PGRP, 0), notify, notify},
      {"write", call(x64, 1), allow, allow},
      {"another architecture", call(AUDIT_ARCH_AARCH64, 203), allow, allow},
  };
  for (const int abi : {1, 5, 6, 8}) {
    const auto program = brokerFilterProgram(abi);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + ", ABI " + std::to_string(abi));
      EXPECT_EQ(runFilter(program, r.data), abi < 6 ? r.below6 : r.from6);
    }
  }
}

// The caller's sockets in /tmp from its environment; those elsewhere are
// not named.
TEST(Broker, CallerSocketsInTmp) {
  const std::string tmux = "TMUX=/tmp/tmux-1000/default,1234,0";
  const std::string agent = "SSH_AUTH_SOCK=/tmp/ssh-XXXX/agent.99";
  const std::string elsewhere = "SSH_AUTH_SOCK=/run/user/1000/ssh-agent.sock";
  std::vector<const char*> env = {tmux.c_str(), agent.c_str()};
  const auto found = callerSocketsInTmp(env);
  EXPECT_NE(std::find(found.begin(), found.end(), "/tmp/tmux-1000/default"), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), "/tmp/ssh-XXXX/agent.99"), found.end());
  std::vector<const char*> outside = {elsewhere.c_str(), "TMUX=/tmpx/a,1,0"};
  for (const std::string& s : callerSocketsInTmp(outside)) EXPECT_TRUE(s.starts_with("/tmp/")) << s;
}

}  // namespace
