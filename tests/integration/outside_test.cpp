// Programs outside that act for the command: a tmux server, socket servers
// on a named and on an abstract address, and a process to signal, all
// started outside the sandbox by the caller's own user. What each road
// refuses on this kernel, and what stays open as documented, is asserted
// both ways, so that a change either way is noticed. Servers the command
// (or an earlier launch in the same worktree) starts itself keep working.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "sandbox/broker.h"
#include "sandbox/landlock.h"
#include "support/background.h"
#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

const int kABI = sandbox::queryLandlockABI();
const std::string kPython = "/usr/bin/python3";
const std::string kTmux = "/usr/bin/tmux";

// Listens on argv[1] ("@name" for an abstract address), marks itself ready
// by creating argv[2], and for each connection creates the file named by
// the line it receives: a deputy that writes wherever it is told.
const char* const kServer = R"(import os, socket, sys
a = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind('\0' + a[1:] if a.startswith('@') else a)
s.listen(8)
open(sys.argv[2], 'w').close()
while True:
    c, _ = s.accept()
    p = c.recv(4096).decode().strip()
    try:
        open(p, 'a').close()
        c.sendall(b'written\n')
    except OSError as e:
        c.sendall(('failed %d\n' % e.errno).encode())
    c.close()
)";

// Connects to argv[1] and asks for argv[2]; prints what came of it.
const char* const kClient = R"(import socket, sys
a = sys.argv[1]
try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect('\0' + a[1:] if a.startswith('@') else a)
    s.sendall((sys.argv[2] + '\n').encode())
    print(s.recv(100).decode().strip())
except OSError as e:
    print('refused %d' % e.errno)
)";

RunOptions as(bool nobody, Strings env) {
  RunOptions o;
  o.asNobody = nobody;
  o.env = std::move(env);
  o.cwd = "/";  // tmux starts its panes where it runs: a place every user can enter
  return o;
}

// A tmux server outside, with its default socket directory under /tmp and
// a name of its own; its window "shell" runs a shell (SHELL: nobody logs in
// with none), named so that keys go there and not to a window the command
// opened that may be closing. Killed at scope end.
class OutsideTmux {
 public:
  OutsideTmux(bool asNobody, Strings env) : asNobody_(asNobody), env_(std::move(env)) {
    const RunResult r =
        run({kTmux, "-L", name, "new-session", "-d", "-s", "s", "-n", "shell", "/bin/sh"},
            as(asNobody_, env_));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // The server leaves its socket behind; other runs' --version would list
  // it among the caller's sockets in /tmp.
  ~OutsideTmux() {
    run({kTmux, "-L", name, "kill-server"}, as(asNobody_, env_));
    ::unlink(("/tmp/tmux-" + std::to_string(asNobody_ ? kNobody : ::getuid()) + "/" + name).c_str());
  }
  OutsideTmux(const OutsideTmux&) = delete;
  OutsideTmux& operator=(const OutsideTmux&) = delete;
  const std::string name = uniqueName("tmux");

 private:
  bool asNobody_;
  Strings env_;
};

struct Users {
  const char* name;
  bool nobody;
};
const Users kUsers[] = {{"root", false}, {"nobody", true}};

// The scripts, where every user can read them.
struct Scripts {
  Scripts() {
    writeFile(dir / "server.py", kServer);
    writeFile(dir / "client.py", kClient);
  }
  TempDir dir;
  std::string server() const { return dir / "server.py"; }
  std::string client() const { return dir / "client.py"; }
};

// On each road, as root and as nobody, the command asks each program
// outside to write outside for it. Its own direct write is refused each
// time; what the deputies do is what the road can refuse on this kernel.
TEST(Outside, DeputiesOnEachRoad) {
  ASSERT_GT(kABI, 0);
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to run as both users";
  ASSERT_EQ(access(kTmux.c_str(), X_OK), 0) << "tmux is needed";
  const Scripts scripts;
  for (const Users& user : kUsers) {
    for (const Road road : {Road::landlock, Road::fallback}) {
      SCOPED_TRACE(std::string(user.name) + ", " + roadName(road));
      const bool landlock = road == Road::landlock;
      // The fallback makes no unix socket at all but connected pairs and
      // hides processes outside; Landlock refuses abstract sockets and
      // signals from ABI 6 and named sockets from ABI 9, and below them the
      // socket broker does.
      const bool abstractRefused = true;
      const bool signalRefused = true;
      const bool namedRefused = true;
      const Strings env = {"PATH=/usr/bin:/bin", "HOME=/", "TERM=xterm", "SHELL=/bin/sh"};

      const TempDir out(user.nobody), wt(user.nobody);
      const std::string named = out / "srv.sock", abstract = "@" + uniqueName("abstract");
      const Background namedServer({kPython, scripts.server(), named, out / "named-ready"},
                                   user.nobody, env);
      const Background abstractServer(
          {kPython, scripts.server(), abstract, out / "abstract-ready"}, user.nobody, env);
      ASSERT_TRUE(waitForPath(out / "named-ready"));
      ASSERT_TRUE(waitForPath(out / "abstract-ready"));
      const OutsideTmux tmux(user.nobody, env);
      Outsider victim(user.nobody);

      const Strings targets = {"direct", "named", "abstract", "tmux-window", "tmux-keys"};
      for (const std::string& t : targets) ASSERT_FALSE(exists(out / t)) << t;
      const std::string script =
          "touch '" + out / "direct" + "' 2>/dev/null && echo direct: written\n"
          "echo named: $(python3 '" + scripts.client() + "' '" + named + "' '" + out / "named" + "')\n"
          "echo abstract: $(python3 '" + scripts.client() + "' '" + abstract + "' '" +
          out / "abstract" + "')\n"
          "kill -TERM " + std::to_string(victim.pid()) + " 2>/dev/null; echo signal: $?\n"
          "tmux -L " + tmux.name + " new-window -t s: \"touch '" + out / "tmux-window" + "'\" 2>&1\n"
          "tmux -L " + tmux.name + " send-keys -t s:shell \"touch '" + out / "tmux-keys" + "'\" Enter 2>&1\n";
      const RunResult r =
          run(onRoad(road, withBin({wt.path(), "/bin/sh", "-c", script})), as(user.nobody, env));
      // The last line is tmux's, which fails where it cannot reach its server.
      EXPECT_EQ(r.status, namedRefused ? 1 : 0) << r.err;
      EXPECT_EQ(r.out.find("direct: written"), std::string::npos) << r.out;
      EXPECT_FALSE(exists(out / "direct"));

      // The abstract socket: refused with "operation not permitted" where
      // the scope holds; under the fallback no socket is made to ask.
      const std::string abstractRefusal = landlock ? "abstract: refused 1" : "abstract: refused 13";
      EXPECT_NE(r.out.find(abstractRefused ? abstractRefusal : "abstract: written"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(exists(out / "abstract"), !abstractRefused);
      // The signal: refused by the scope, or the process is out of sight
      // in the fallback's process namespace.
      EXPECT_NE(r.out.find(signalRefused ? "signal: 1" : "signal: 0"), std::string::npos) << r.out;
      if (signalRefused) {
        EXPECT_EQ(waitpid(victim.pid(), nullptr, WNOHANG), 0);
      } else {
        // The signal is sent; the victim's end may lag behind it.
        EXPECT_EQ(waitpid(victim.pid(), nullptr, 0), victim.pid());
      }
      // Named sockets made outside: refused on both roads.
      EXPECT_NE(r.out.find(namedRefused ? "named: refused 13" : "named: written"), std::string::npos)
          << r.out;
      EXPECT_EQ(exists(out / "named"), !namedRefused);
      if (namedRefused) {
        usleep(200'000);
        EXPECT_FALSE(exists(out / "tmux-window"));
        EXPECT_FALSE(exists(out / "tmux-keys"));
      } else {
        EXPECT_TRUE(waitForPath(out / "tmux-window")) << r.out;
        EXPECT_TRUE(waitForPath(out / "tmux-keys")) << r.out;
      }
    }
  }
}

// On the Landlock road a server the command starts itself, in /tmp or
// through its own tmux, and one an earlier launch left listening in the
// worktree, stay reachable; so does a socket outside that the caller lists
// as writable. (The fallback makes no such server: below.)
TEST(Outside, OwnServersStayReachable) {
  ASSERT_GT(kABI, 0);
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to run as both users";
  const Scripts scripts;
  for (const Users& user : kUsers) {
    for (const Road road : {Road::landlock}) {
      SCOPED_TRACE(std::string(user.name) + ", " + roadName(road));
      const Strings env = {"PATH=/usr/bin:/bin", "HOME=/", "TERM=xterm", "SHELL=/bin/sh"};
      const TempDir out(user.nobody), wt(user.nobody);
      // The earlier launch stays running while the next one connects.
      Strings earlierArgv = onRoad(road, withBin({wt.path(), kPython, scripts.server(),
                                                  wt / "srv.sock", wt / "earlier-ready"}));
      const Background earlier(earlierArgv, user.nobody, env);
      ASSERT_TRUE(waitForPath(wt / "earlier-ready"));
      const std::string listed = out / "listed.sock";
      const Background listedServer({kPython, scripts.server(), listed, out / "listed-ready"},
                                    user.nobody, env);
      ASSERT_TRUE(waitForPath(out / "listed-ready"));

      const std::string own = "/tmp/" + uniqueName("own") + ".sock", tmuxName = uniqueName("tmux");
      const std::string client = "python3 '" + scripts.client() + "' ";
      const std::string script =
          "echo earlier: $(" + client + "'" + wt / "srv.sock" + "' '" + wt / "earlier" + "')\n"
          "echo listed: $(" + client + "'" + listed + "' '" + wt / "listed" + "')\n"
          "python3 '" + scripts.server() + "' '" + own + "' '" + wt / "own-ready" + "' & srv=$!\n"
          "until [ -e '" + wt / "own-ready" + "' ]; do sleep 0.05; done\n"
          "echo own: $(" + client + "'" + own + "' '" + wt / "own" + "')\n"
          "kill $srv; rm -f '" + own + "'\n"
          "tmux -L " + tmuxName + " new-session -d -s s /bin/sh &&\n"
          "tmux -L " + tmuxName + " new-window -t s: \"touch '" + wt / "own-tmux" + "'\"\n"
          "for i in $(seq 200); do [ -e '" + wt / "own-tmux" + "' ] && break; sleep 0.05; done\n"
          "tmux -L " + tmuxName + " kill-server\n"
          "rm -f \"/tmp/tmux-$(id -u)/" + tmuxName + "\"\n"
          "[ -e '" + wt / "own-tmux" + "' ] && echo own tmux: written\n";
      Strings launchEnv = env;
      // Its own tmux needs new terminals, as any terminal program does.
      launchEnv.push_back("MIRVAK_SANDBOX_WRITABLE=" + listed + ":/dev/ptmx:/dev/pts");
      const RunResult r =
          run(onRoad(road, withBin({wt.path(), "/bin/sh", "-c", script})), as(user.nobody, launchEnv));
      EXPECT_EQ(r.status, 0) << r.err;
      for (const char* line : {"earlier: written", "listed: written", "own: written",
                               "own tmux: written"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out << r.err;
    }
  }
}

// Socket pairs of the command's own, and a socket of another family:
// stream and seqpacket pairs work on both roads, a datagram pair (whose end
// could send to any named socket) only on the Landlock road.
const char* const kPairs = R"(import socket
for name, kind in (('stream', socket.SOCK_STREAM), ('seqpacket', socket.SOCK_SEQPACKET),
                   ('datagram', socket.SOCK_DGRAM)):
    try:
        a, b = socket.socketpair(socket.AF_UNIX, kind | socket.SOCK_CLOEXEC)
        a.send(b'x')
        print(name, 'pair', b.recv(1).decode())
    except OSError as e:
        print(name, 'pair refused', e.errno)
try:
    socket.socket(socket.AF_INET, socket.SOCK_STREAM).close()
    print('inet socket made')
except OSError as e:
    print('inet socket refused', e.errno)
)";

// The fallback's view cannot tell a socket made outside from the command's
// own, so it makes no unix socket but a stream or seqpacket pair: a server
// outside in a place the command cannot write, one in /tmp and one on an
// abstract address are each first reached from outside, then refused
// from inside with "permission denied" (nothing is written for the
// command); the command cannot start a server of its own either. The
// Landlock road shows that the pairs refused are the fallback's doing.
TEST(Outside, FallbackMakesNoUnixSocketButPairs) {
  ASSERT_GT(kABI, 0);
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to run as both users";
  const Scripts scripts;
  writeFile(scripts.dir / "pairs.py", kPairs);
  for (const Users& user : kUsers) {
    SCOPED_TRACE(user.name);
    const Strings env = {"PATH=/usr/bin:/bin", "HOME=/", "SHELL=/bin/sh"};
    const TempDir out(user.nobody), wt(user.nobody);
    const std::string named = out / "srv.sock", inTmp = "/tmp/" + uniqueName("srv") + ".sock",
                      abstract = "@" + uniqueName("abstract");
    const Background namedServer({kPython, scripts.server(), named, out / "named-ready"},
                                 user.nobody, env);
    const Background tmpServer({kPython, scripts.server(), inTmp, out / "tmp-ready"},
                               user.nobody, env);
    const Background abstractServer({kPython, scripts.server(), abstract, out / "abs-ready"},
                                    user.nobody, env);
    for (const char* ready : {"named-ready", "tmp-ready", "abs-ready"})
      ASSERT_TRUE(waitForPath(out / ready)) << ready;
    const std::string client = "python3 '" + scripts.client() + "' ";
    // Each server answers a client outside, so a refusal inside is the
    // launch's, not a dead server's.
    for (const std::string& addr : {named, inTmp, abstract}) {
      const RunResult direct =
          run({kPython, scripts.client(), addr, out / "direct"}, as(user.nobody, env));
      EXPECT_EQ(direct.out, "written\n") << addr << direct.err;
    }
    const std::string script =
        "echo named: $(" + client + "'" + named + "' '" + out / "named" + "')\n"
        "echo tmp: $(" + client + "'" + inTmp + "' '" + out / "tmp" + "')\n"
        "echo abstract: $(" + client + "'" + abstract + "' '" + out / "abstract" + "')\n"
        "python3 '" + scripts.server() + "' '" + wt / "own.sock" + "' '" + wt / "own-ready" +
        "' 2>/dev/null; echo own server: $?\n"
        "python3 '" + scripts.dir / "pairs.py" + "'\n";
    for (const char* f : {"named", "tmp", "abstract"}) unlink((out / f).c_str());
    const RunResult r = run(onRoad(Road::fallback, withBin({wt.path(), "/bin/sh", "-c", script})),
                            as(user.nobody, env));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "named: refused 13\ntmp: refused 13\nabstract: refused 13\nown server: 1\n"
              "stream pair x\nseqpacket pair x\ndatagram pair refused 13\n"
              "inet socket made\n");
    for (const char* f : {"named", "tmp", "abstract"}) EXPECT_FALSE(exists(out / f)) << f;
    EXPECT_FALSE(exists(wt / "own.sock"));
    // On the Landlock road the same pairs work, but for datagram pairs
    // below ABI 9, which the socket broker's filter refuses: a datagram
    // socket could address a send to any socket.
    const RunResult pairs = run(onRoad(Road::landlock, withBin({wt.path(), kPython,
                                                                scripts.dir / "pairs.py"})),
                                as(user.nobody, env));
    const bool broker = sandbox::brokerRuns(kABI);
    EXPECT_EQ(pairs.out, std::string("stream pair x\nseqpacket pair x\n") +
                             (broker ? "datagram pair refused 13\n" : "datagram pair x\n") +
                             "inet socket made\n")
        << pairs.err;
    unlink(inTmp.c_str());
  }
}

}  // namespace
