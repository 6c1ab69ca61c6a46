// What the fuzz targets share: a check that stops the run with a message, the
// definition of a clean path, and scratch directories under /tmp.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <string_view>

namespace fuzz {

// Stops the run (libFuzzer then saves the input) when `ok` is false.
// The detail is printed with bytes outside printable ASCII escaped.
inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (ok) return;
  std::string shown;
  for (unsigned char c : detail) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02x", c);
    shown += c >= 0x20 && c < 0x7f && c != '\\' ? std::string(1, static_cast<char>(c)) : hex;
  }
  std::fprintf(stderr, "violated: %.*s [%s]\n", static_cast<int>(what.size()), what.data(),
               shown.c_str());
  std::abort();
}

// Clean: "/" or "." alone, or elements joined by single slashes, with no
// empty or "." element, no trailing slash, and ".." only as leading elements
// of a relative path.
inline bool isClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/" || p == ".") return true;
  const bool rooted = p.front() == '/';
  std::string_view rest = rooted ? p.substr(1) : p;
  bool sawName = false;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view e = rest.substr(0, slash);
    if (e.empty() || e == ".") return false;
    if (e == "..") {
      if (rooted || sawName) return false;
    } else {
      sawName = true;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Writes `content` to `path` whole, replacing what was there.
inline void writeWhole(const std::string& path, std::string_view content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  require(f != nullptr, "cannot write", path);
  require(std::fwrite(content.data(), 1, content.size(), f) == content.size() || content.empty(),
          "short write", path);
  std::fclose(f);
}

// A repository with one linked worktree, built once under /tmp and removed
// at exit:  REPO/.git/{objects,refs,logs,worktrees/wt/commondir}  and
// REPO/wt, whose .git file and commondir the targets rewrite. The git
// directory's gitdir names the worktree's .git back.
struct Repo {
  std::string repo, wt, gitDir;

  static const Repo& get() {
    static const Repo r = make();
    return r;
  }

 private:
  static std::string& base() {
    static std::string path;
    return path;
  }
  static void removeAll() {
    nftw(base().c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
  }
  static Repo make() {
    char tmpl[] = "/tmp/mirvak-fuzz.XXXXXX";
    require(mkdtemp(tmpl) != nullptr, "mkdtemp");
    base() = tmpl;
    std::atexit(removeAll);
    Repo r;
    r.repo = base() + "/r";
    r.wt = r.repo + "/wt";
    r.gitDir = r.repo + "/.git/worktrees/wt";
    for (const std::string& d : {r.repo, r.repo + "/.git", r.repo + "/.git/objects",
                                 r.repo + "/.git/refs", r.repo + "/.git/logs",
                                 r.repo + "/.git/worktrees", r.gitDir, r.wt})
      require(mkdir(d.c_str(), 0755) == 0, "mkdir", d);
    writeWhole(r.gitDir + "/commondir", "../..\n");
    writeWhole(r.wt + "/.git", "gitdir: " + r.gitDir + "\n");
    writeWhole(r.gitDir + "/gitdir", r.wt + "/.git\n");
    return r;
  }
};

// The identity of what `path` leads to; st_ino 0 when nothing.
inline struct stat identity(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || stat(path.c_str(), &st) != 0) st = {};
  return st;
}

inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino != 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace fuzz
