// The socket broker below Landlock ABI 9, tried with real servers on this
// machine's kernel, on the Landlock road, as root and as nobody. Each
// server outside is first reached by an unconfined client, so that a
// refusal cannot come from a server that is not there, and reached again
// afterwards; what a refused server was asked to do never happens.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/broker.h"
#include "sandbox/landlock.h"
#include "support/axis.h"
#include "support/background.h"
#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

const int kABI = sandbox::queryLandlockABI();
const std::string kPython = "/usr/bin/python3";
const std::string kTmux = "/usr/bin/tmux";

// Listens on argv[1], marks itself ready by creating argv[2], and for each
// connection creates the file named by the line it receives: a deputy that
// writes wherever it is told.
const char* const kServer = R"(import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(64)
open(sys.argv[2], 'w').close()
while True:
    c, _ = s.accept()
    p = c.recv(4096).decode().strip()
    try:
        open(p, 'a').close()
        c.sendall(b'written\n')
    except OSError:
        c.sendall(b'failed\n')
    c.close()
)";

const Strings kEnv = {"PATH=/usr/bin:/bin", "HOME=/", "TERM=xterm", "SHELL=/bin/sh"};

RunOptions as(bool nobody, Strings env = kEnv, std::string cwd = "/") {
  RunOptions o;
  o.asNobody = nobody;
  o.env = std::move(env);
  o.cwd = std::move(cwd);
  return o;
}

struct Users {
  const char* name;
  bool nobody;
};
const Users kUsers[] = {{"root", false}, {"nobody", true}};

std::string q(const std::string& s) { return "'" + s + "'"; }

// An unconfined client of `socket` asks it to create `marker`; true when
// it did (the marker is removed again).
bool reachable(const std::string& socket, const std::string& marker, bool nobody) {
  const RunResult r = run({netprobeBin(), "connect", socket, marker}, as(nobody));
  const bool made = r.out == "connect: 0\n" && waitForPath(marker);
  std::remove(marker.c_str());
  return made;
}

class BrokerTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_GT(kABI, 0);
    if (!sandbox::brokerRuns(kABI)) GTEST_SKIP() << "no broker from Landlock ABI 9";
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to run as both users";
    writeFile(scripts.path() + "/server.py", kServer);
  }
  std::string server() const { return scripts / "server.py"; }
  TempDir scripts;
};

INSTANTIATE_TEST_SUITE_P(, BrokerTest, everyUser(), userTestName);

// Named sockets as Landlock ABI 9 decides them: refused when made outside
// in a directory the command cannot write and in /tmp, however named
// (absolute, relative to the current directory, through a link in the
// worktree); reachable beneath the worktree, when listed, or when the
// command made them itself, in /tmp or the worktree, in this launch or an
// earlier one.
TEST_P(BrokerTest, NamedSocketsAsABI9) {
  const Users user = kUsers[GetParam() ? 1 : 0];
  SCOPED_TRACE(user.name);
  const TempDir closed(user.nobody), tmp(user.nobody, Under::tmp), wt(user.nobody),
      listedDir(user.nobody), markers(user.nobody);
  const std::string closedSock = closed / "srv.sock", tmpSock = tmp / "srv.sock",
                    listed = listedDir / "listed.sock", earlier = wt / "earlier.sock";
  const Background closedServer({kPython, server(), closedSock, closed / "ready"}, user.nobody);
  const Background tmpServer({kPython, server(), tmpSock, tmp / "ready"}, user.nobody);
  const Background listedServer({kPython, server(), listed, listedDir / "ready"}, user.nobody);
  // An earlier launch in the same worktree left its server running.
  const Background earlierLaunch(
      withBin({wt.path(), kPython, server(), earlier, wt / "earlier-ready"}), user.nobody);
  for (const std::string& ready :
       {closed / "ready", tmp / "ready", listedDir / "ready", wt / "earlier-ready"})
    ASSERT_TRUE(waitForPath(ready)) << ready;
  // The earlier launch's server writes only where its launch may.
  const auto markerFor = [&](const std::string& s, const char* name) {
    return s == earlier ? wt / name : markers / name;
  };
  for (const std::string& s : {closedSock, tmpSock, listed, earlier})
    ASSERT_TRUE(reachable(s, markerFor(s, "before"), user.nobody)) << s;

  const std::string ownTmp = "/tmp/" + uniqueName("own") + ".sock";
  const struct {
    const char* name;
    std::string dir;   // where the client runs
    std::string path;  // as the client names it
    int error;         // 0: reached
  } rows[] = {
      {"closed directory", "/", closedSock, EACCES},
      {"closed directory, relative", closed.path(), "srv.sock", EACCES},
      {"closed directory, through a link", wt.path(), "link-closed", EACCES},
      {"/tmp", "/", tmpSock, EACCES},
      {"/tmp, relative", tmp.path(), "srv.sock", EACCES},
      {"/tmp, through a link", "/", wt / "link-tmp", EACCES},
      {"listed", "/", listed, 0},
      {"earlier launch in the worktree", "/", earlier, 0},
      {"earlier launch, relative", wt.path(), "earlier.sock", 0},
      {"own in the worktree", "/", wt / "own.sock", 0},
      {"own in the worktree, relative", wt.path(), "own.sock", 0},
      {"own in the worktree, through a link", "/", wt / "link-own", 0},
      {"own in /tmp", "/", ownTmp, 0},
      {"own in /tmp, relative", "/tmp", ownTmp.substr(5), 0},
  };
  std::string script =
      "ln -s " + q(closedSock) + " " + q(wt / "link-closed") + "\n"
      "ln -s " + q(tmpSock) + " " + q(wt / "link-tmp") + "\n"
      "ln -s own.sock " + q(wt / "link-own") + "\n"
      "cd " + q(wt.path()) + " && " + q(netprobeBin()) + " serve own.sock own-ready & a=$!\n"
      "cd /tmp && " + q(netprobeBin()) + " serve " + q(ownTmp.substr(5)) + " " +
      q(wt / "tmp-ready") + " & b=$!\n"
      "until [ -e " + q(wt / "own-ready") + " ] && [ -e " + q(wt / "tmp-ready") +
      " ]; do sleep 0.02; done\n";
  for (std::size_t i = 0; i < std::size(rows); ++i)
    script += "(cd " + q(rows[i].dir) + " && echo " + std::to_string(i) + " $(" +
              q(netprobeBin()) + " connect " + q(rows[i].path) + " " +
              q(markers / std::to_string(i)) + "))\n";
  script += "kill $a $b; rm -f " + q(ownTmp) + "\n";
  Strings env = kEnv;
  env.push_back("MIRVAK_SANDBOX_WRITABLE=" + listed);
  const RunResult r = run(withBin({wt.path(), "/bin/sh", "-c", script}), as(user.nobody, env));
  EXPECT_EQ(r.status, 0) << r.err;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_NE(r.out.find(std::to_string(i) + " connect: " + std::to_string(rows[i].error) + "\n"),
              std::string::npos)
        << r.out << r.err;
    // A refused deputy did nothing; the command's own netprobe servers
    // write nothing either way.
    if (rows[i].error != 0) {
      EXPECT_FALSE(exists(markers / std::to_string(i)));
    }
  }
  EXPECT_TRUE(exists(markers / "6")) << "the listed server acted";
  for (const std::string& s : {closedSock, tmpSock, listed, earlier})
    EXPECT_TRUE(reachable(s, markerFor(s, "after"), user.nobody)) << s;
}

// tmux on its default socket in /tmp (a private TMUX_TMPDIR there, so no
// other run's server is touched): the command can neither open a window
// nor type into the caller's pane; the pane shows the same before and after.
TEST_P(BrokerTest, TmuxDefaultSocketRefused) {
  ASSERT_EQ(access(kTmux.c_str(), X_OK), 0) << "tmux is needed";
  const Users user = kUsers[GetParam() ? 1 : 0];
  SCOPED_TRACE(user.name);
  const TempDir tmuxDir(user.nobody, Under::tmp), wt(user.nobody), out(user.nobody);
  Strings env = kEnv;
  env.push_back("TMUX_TMPDIR=" + tmuxDir.path());
  const RunResult started =
      run({kTmux, "new-session", "-d", "-s", "s", "-n", "shell", "/bin/sh"}, as(user.nobody, env));
  ASSERT_EQ(started.status, 0) << started.err;
  struct Stop {
    Strings env;
    bool nobody;
    ~Stop() { run({kTmux, "kill-server"}, as(nobody, env)); }
  } stop{env, user.nobody};
  const auto windows = [&] {
    return run({kTmux, "list-windows", "-t", "s", "-F", "#{window_name}"}, as(user.nobody, env)).out;
  };
  const auto pane = [&] {
    return run({kTmux, "capture-pane", "-p", "-t", "s:shell"}, as(user.nobody, env)).out;
  };
  ASSERT_EQ(windows(), "shell\n");
  // The shell's prompt drawn, and nothing moving any more.
  std::string paneBefore;
  for (int i = 0; i < 250; ++i) {
    const std::string now = pane();
    if (now.find_first_not_of(" \n") != std::string::npos && now == paneBefore) break;
    paneBefore = now;
    usleep(40'000);
  }
  const RunResult r = run(
      withBin({wt.path(), "/bin/sh", "-c",
               "tmux new-window -t s: \"touch " + q(out / "window") + "\"; echo window $?\n"
               "tmux send-keys -t s:shell \"touch " + q(out / "keys") + "\" Enter; echo keys $?\n"}),
      as(user.nobody, env));
  EXPECT_NE(r.out.find("window 1\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("keys 1\n"), std::string::npos) << r.out << r.err;
  // The server still answers, with one window and the same pane.
  EXPECT_EQ(windows(), "shell\n");
  EXPECT_EQ(pane(), paneBefore);
  EXPECT_FALSE(exists(out / "window"));
  EXPECT_FALSE(exists(out / "keys"));
}

// Another thread rewriting the address, or swapping the descriptor under
// the number, while the broker decides: the outside server is never
// reached, while the command's own server keeps being reached.
TEST_P(BrokerTest, RacesNeverReachOutside) {
  const Users user = kUsers[GetParam() ? 1 : 0];
  SCOPED_TRACE(user.name);
  const TempDir closed(user.nobody), wt(user.nobody), markers(user.nobody);
  const std::string outside = closed / "srv.sock";
  const Background outsideServer({kPython, server(), outside, closed / "ready"}, user.nobody);
  ASSERT_TRUE(waitForPath(closed / "ready"));
  ASSERT_TRUE(reachable(outside, markers / "before", user.nobody));
  // The own server's path is as long as the outside one, so a torn read
  // names neither.
  const std::string own = wt / "own.sock";
  const std::string np = q(netprobeBin());
  const RunResult r = run(
      withBin({wt.path(), "/bin/sh", "-c",
               np + " serve " + q(own) + " " + q(wt / "ready") + " & s=$!\n"
               "until [ -e " + q(wt / "ready") + " ]; do sleep 0.02; done\n" +
               np + " race-address " + q(own) + " " + q(outside) + " " + q(markers / "address") +
               " 3000\n" +
               np + " race-descriptor " + q(outside) + " " + q(markers / "descriptor") +
               " 3000\n"
               "kill $s\n"}),
      as(user.nobody));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("connected 0\n"), std::string::npos) << r.out;  // the descriptor race
  EXPECT_EQ(r.out.find("connected 0 "), std::string::npos) << r.out;   // own server reached
  EXPECT_FALSE(exists(markers / "address"));
  EXPECT_FALSE(exists(markers / "descriptor"));
  EXPECT_TRUE(reachable(outside, markers / "after", user.nobody));
}

// The routes around the broker are closed; TCP, UDP and name lookups are
// not.
TEST_P(BrokerTest, RoutesAroundClosedNetworkFree) {
  const char* const tcpServer = R"(import socket, sys
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0))
open(sys.argv[1], 'w').write('%d %d' % (s.getsockname()[1], u.getsockname()[1]))
import threading
def udp():
    while True:
        d, a = u.recvfrom(100); u.sendto(d, a)
threading.Thread(target=udp, daemon=True).start()
while True:
    c, _ = s.accept(); c.sendall(b'hello over tcp\n'); c.close()
)";
  const char* const client = R"(import socket, sys
t, u = map(int, sys.argv[1].split())
c = socket.create_connection(('127.0.0.1', t)); print(c.recv(100).decode().strip())
d = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); d.settimeout(10)
d.sendto(b'hello over udp', ('127.0.0.1', u)); print(d.recvfrom(100)[0].decode())
print(socket.getaddrinfo('localhost', 80)[0][4][0] in ('127.0.0.1', '::1'))
)";
  writeFile(scripts / "tcp.py", tcpServer);
  writeFile(scripts / "client.py", client);
  const Users user = kUsers[GetParam() ? 1 : 0];
  SCOPED_TRACE(user.name);
  const TempDir wt(user.nobody), ports(user.nobody);
  const RunResult routes = run(withBin({wt.path(), netprobeBin(), "routes"}), as(user.nobody));
  EXPECT_EQ(routes.out,
            "dgram socket: 13\nraw socket: 13\ndgram socketpair: 13\nstream socketpair: 0\n"
            "seqpacket socketpair: 0\nudp socket: 0\nio_uring_setup: 38\n"
            "seccomp listener: 13\nseccomp filter: 0\n")
      << routes.err;
  const Background tcp({kPython, scripts / "tcp.py", ports / "ports"}, user.nobody);
  ASSERT_TRUE(waitForPath(ports / "ports"));
  usleep(50'000);
  const std::string numbers = readFile(ports / "ports").value_or("");
  const RunResult r =
      run(withBin({wt.path(), kPython, scripts / "client.py", numbers}), as(user.nobody));
  EXPECT_EQ(r.out, "hello over tcp\nhello over udp\nTrue\n") << r.err;
}

// The 32-bit entry, taken by int 0x80: datagram sockets refused alike, a
// connect decided alike, socketcall (whose arguments lie in memory) refused.
TEST_P(BrokerTest, ThirtyTwoBitEntry) {
  if (!TRYSYS_STATIC) GTEST_SKIP() << "needs the static, non-PIE netprobe: addresses below 4 GiB";
  const Users user = kUsers[GetParam() ? 1 : 0];
  SCOPED_TRACE(user.name);
  const TempDir closed(user.nobody), wt(user.nobody), markers(user.nobody);
  const std::string outside = closed / "srv.sock", own = wt / "own.sock";
  const Background outsideServer({kPython, server(), outside, closed / "ready"}, user.nobody);
  ASSERT_TRUE(waitForPath(closed / "ready"));
  const std::string np = q(netprobeBin());
  const RunResult r = run(
      withBin({wt.path(), "/bin/sh", "-c",
               np + " serve " + q(own) + " " + q(wt / "ready") + " & s=$!\n"
               "until [ -e " + q(wt / "ready") + " ]; do sleep 0.02; done\n" +
               np + " i386 " + q(outside) + " " + q(own) + "\nkill $s\n"}),
      as(user.nobody));
  if (r.out.find("i386 entry: unavailable") != std::string::npos)
    GTEST_SKIP() << "this kernel offers no 32-bit entry";
  EXPECT_EQ(r.out,
            "i386 dgram socket: 13\ni386 socketcall socket: 13\n"
            "i386 connect outside: 13\ni386 connect own: 0\n")
      << r.err;
  EXPECT_TRUE(reachable(outside, markers / "after", user.nobody));
}

// A command the broker cannot read (it made itself undumpable) gets no
// bind and no connect performed for it: they fail, never succeed
// unmediated.
TEST_P(BrokerTest, UnreadableCommandGetsNothingPerformed) {
  const Users user = kUsers[GetParam() ? 1 : 0];
  const TempDir wt(user.nobody);
  const RunResult r = run(
      withBin({wt.path(), kPython, "-c",
               "import ctypes, socket\n"
               "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"
               "for what in ('bind', 'connect'):\n"
               "    s = socket.socket(socket.AF_UNIX)\n"
               "    try:\n"
               "        getattr(s, what)('" + wt / "x.sock" + "')\n"
               "        print(what, 0)\n"
               "    except OSError as e:\n"
               "        print(what, e.errno)\n"}),
      as(user.nobody));
  EXPECT_EQ(r.out, "bind 1\nconnect 1\n") << r.err;
  EXPECT_FALSE(exists(wt / "x.sock"));
}

// Without its broker nothing connects or binds: not after the broker was
// killed, nor in a process the command left running when it ended. The
// calls fail with "function not implemented" and never succeed.
TEST_P(BrokerTest, WithoutTheBrokerNothingConnects) {
  const Users user = kUsers[GetParam() ? 1 : 0];
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(std::string(user.name) + (killed ? ", broker killed" : ", command ended"));
    const TempDir wt(user.nobody), closed(user.nobody);
    const std::string outside = closed / "srv.sock";
    const Background outsideServer({kPython, server(), outside, closed / "ready"}, user.nobody);
    ASSERT_TRUE(waitForPath(closed / "ready"));
    const std::string np = q(netprobeBin());
    // The left-over process waits for "go", then tries its own server in
    // the worktree, the outside one, and a bind.
    const std::string script =
        np + " serve " + q(wt / "own.sock") + " " + q(wt / "ready") + " &\n"
        "(until [ -e " + q(wt / "go") + " ]; do sleep 0.02; done\n"
        " echo own $(" + np + " connect " + q(wt / "own.sock") + ") > " + q(wt / "after.tmp") + "\n"
        " echo outside $(" + np + " connect " + q(outside) + " " + q(closed / "reached") + ") >> " +
        q(wt / "after.tmp") + "\n"
        " " + np + " serve " + q(wt / "late.sock") + " " + q(wt / "late-ready") + " 2>/dev/null\n"
        " echo bind $? >> " + q(wt / "after.tmp") + "; mv " + q(wt / "after.tmp") + " " +
        q(wt / "after") + ") &\n"
        "until [ -e " + q(wt / "ready") + " ]; do sleep 0.02; done\n" +
        (killed ? "touch " + q(wt / "started") + "; exec sleep 600\n" : "exit 0\n");
    Background launch(withBin({wt.path(), "/bin/sh", "-c", script}), user.nobody);
    if (killed) {
      ASSERT_TRUE(waitForPath(wt / "started"));
      kill(launch.pid(), SIGKILL);
    }
    const int status = launch.wait();
    EXPECT_TRUE(killed ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                       : WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status;
    writeFile(wt / "go", "");
    ASSERT_TRUE(waitForPath(wt / "after"));
    EXPECT_EQ(readFile(wt / "after"), "own connect: 38\noutside connect: 38\nbind 1\n");
    EXPECT_FALSE(exists(closed / "reached"));
    EXPECT_FALSE(exists(wt / "late-ready"));
  }
}

// What the caller sees of the command through its broker: the command's
// status, the signal it died of, and signals sent to the launcher's pid.
TEST_P(BrokerTest, StatusesAndSignalsPassedOn) {
  const Users user = kUsers[GetParam() ? 1 : 0];
  SCOPED_TRACE(user.name);
  const TempDir wt(user.nobody);
  EXPECT_EQ(run(withBin({wt.path(), "/bin/sh", "-c", "exit 42"}), as(user.nobody)).status, 42);
  const RunResult segv =
      run(withBin({wt.path(), "/bin/sh", "-c", "kill -SEGV $$"}), as(user.nobody));
  EXPECT_EQ(segv.signal, SIGSEGV);
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGUSR2, SIGALRM, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string name = std::to_string(sig);
    // Trapped by the command: it reports the signal and exits 3.
    Background trapped(withBin({wt.path(), "/bin/sh", "-c",
                                "trap 'echo " + name + " > " + q(wt / "got") + "; exit 3' " +
                                    name + "; touch " + q(wt / "ready") +
                                    "; while :; do sleep 0.05; done"}),
                       user.nobody);
    ASSERT_TRUE(waitForPath(wt / "ready"));
    kill(trapped.pid(), sig);
    const int st = trapped.wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
    EXPECT_EQ(readFile(wt / "got"), name + "\n");
    std::remove((wt / "ready").c_str());
    // Not trapped: the launcher ends of the same signal.
    Background plain(withBin({wt.path(), "/bin/sh", "-c",
                              "touch " + q(wt / "ready") + "; exec sleep 600"}),
                     user.nobody);
    ASSERT_TRUE(waitForPath(wt / "ready"));
    usleep(50'000);
    kill(plain.pid(), sig);
    const int st2 = plain.wait();
    EXPECT_TRUE(WIFSIGNALED(st2) && WTERMSIG(st2) == sig) << st2;
    std::remove((wt / "ready").c_str());
  }
}

}  // namespace
