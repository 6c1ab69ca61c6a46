#!/usr/bin/env bash
# recipes.sh MIRVAK_SANDBOX [FAILSYS]
# Tries the everyday recipes of README.md and doc/guide.md for real, inside the sandbox: each
# tool first fails the way a user meets it when it writes into the home
# directory (where that failure is certain), then works once its state is
# pointed into the worktree. A tool that is not installed is skipped with the
# reason; the script fails if any recipe that ran failed. Given failsys, each
# recipe runs on both roads: once on Landlock, once under the bubblewrap
# fallback, which failsys forces by making the Landlock probe fail.
#
# The worktree is a fresh directory under /var/tmp, and HOME a directory
# beside it, outside the writable set like a user's own home: the real home
# is never written, and no network is needed.
set -uo pipefail
bin=$(realpath "$1")
failsys=${2:+$(realpath "$2")}

base=$(mktemp -d /var/tmp/mirvak-recipes.XXXXXX) || exit 1
trap 'chmod -R u+w "$base" 2>/dev/null; rm -rf "$base"' EXIT

# Tools installed through the home directory (rustup, pyenv) find their
# toolchains there: keep them reading it once HOME moves.
if [ -d "$HOME/.rustup" ] && [ -z "${RUSTUP_HOME:-}" ]; then
  export RUSTUP_HOME=$HOME/.rustup
fi
python=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) || python=
export HOME=$base/home
mkdir -p "$HOME"

failures=0 ran=0 road=landlock launcher=()
# ok NAME [VERSION]: the recipe worked, with the tool's version when known.
ok() { echo "recipe $1 ($road): ok${2:+, $2}"; ran=$((ran + 1)); }
skip() { echo "recipe $1 ($road): skipped, $2"; }
bad() {
  echo "FAIL: recipe $1 ($road): $2" >&2
  [ -s "$base/log" ] && sed 's/^/  | /' "$base/log" | tail -20 >&2
  failures=$((failures + 1))
}

# fresh NAME: a new, empty worktree; the recipe then runs inside it.
fresh() {
  wt=$base/$road/$1
  mkdir -p "$wt"
  cd "$wt" || exit 1
}
# sandbox COMMAND...: runs the command confined to the current directory,
# its output in $base/log.
sandbox() { "${launcher[@]}" "$bin" . -- "$@" >"$base/log" 2>&1; }

recipe_make() {
  command -v make >/dev/null || { skip make "make is not installed"; return; }
  fresh make
  printf 'out/hello.txt:\n\tmkdir -p out\n\techo hello > $@\n' >Makefile
  sandbox make || { bad make "make failed"; return; }
  [ "$(cat out/hello.txt)" = hello ] || { bad make "no out/hello.txt"; return; }
  ok make
}

recipe_cargo() {
  command -v cargo >/dev/null || { skip cargo "cargo is not installed"; return; }
  fresh cargo
  mkdir src
  printf '[package]\nname = "hello"\nversion = "0.1.0"\nedition = "2021"\n' >Cargo.toml
  printf 'fn main() { println!("hello"); }\n' >src/main.rs
  # Installing puts the program in $CARGO_HOME/bin, by default in the home.
  sandbox cargo install --offline --path . &&
    { bad cargo "cargo install wrote into the home directory"; return; }
  grep -q 'Permission denied\|Read-only file system' "$base/log" ||
    { bad cargo "cargo install failed for another reason"; return; }
  CARGO_HOME=$wt/.cargo sandbox cargo install --offline --path . ||
    { bad cargo "cargo install with CARGO_HOME in the worktree failed"; return; }
  [ "$(.cargo/bin/hello)" = hello ] || { bad cargo "no .cargo/bin/hello"; return; }
  CARGO_HOME=$wt/.cargo sandbox cargo build --offline ||
    { bad cargo "cargo build failed"; return; }
  ok cargo
}

recipe_go() {
  command -v go >/dev/null || { skip go "go is not installed"; return; }
  fresh go
  printf 'module example.com/hello\n\ngo 1.18\n' >go.mod
  printf 'package main\n\nimport "fmt"\n\nfunc main() { fmt.Println("hello") }\n' >main.go
  # The build cache lives in ~/.cache/go-build.
  (unset GOCACHE XDG_CACHE_HOME; sandbox go build -o hello .) &&
    { bad go "go build wrote into the home directory"; return; }
  grep -q 'build cache' "$base/log" || { bad go "go build failed for another reason"; return; }
  GOCACHE=$wt/.cache/go-build GOMODCACHE=$wt/.cache/go-mod sandbox go build -o hello . ||
    { bad go "go build with GOCACHE in the worktree failed"; return; }
  [ "$(./hello)" = hello ] || { bad go "the program built does not run"; return; }
  rm -rf hello .cache
  XDG_CACHE_HOME=$wt/.cache sandbox go build -o hello . ||
    { bad go "go build with XDG_CACHE_HOME in the worktree failed"; return; }
  ok go
}

recipe_npm() {
  command -v npm >/dev/null || { skip npm "npm is not installed"; return; }
  fresh npm
  # A dependency from a local tarball goes through npm's cache like one
  # from the registry, without the network.
  mkdir dep
  printf '{"name":"dep","version":"1.0.0","main":"index.js"}\n' >dep/package.json
  printf 'module.exports = "from dep";\n' >dep/index.js
  (cd dep && npm pack --silent --cache "$base/npm-pack-cache" >/dev/null 2>&1) ||
    { skip npm "npm pack failed outside the sandbox"; return; }
  mv dep/dep-1.0.0.tgz .
  printf '{"name":"app","version":"1.0.0","dependencies":{"dep":"file:./dep-1.0.0.tgz"}}\n' >package.json
  local quiet=(--no-audit --no-fund --no-update-notifier)
  (unset npm_config_cache; sandbox npm install "${quiet[@]}") &&
    { bad npm "npm install wrote into the home directory"; return; }
  npm_config_cache=$wt/.npm sandbox npm install "${quiet[@]}" ||
    { bad npm "npm install with npm_config_cache in the worktree failed"; return; }
  [ "$(node -e 'console.log(require("dep"))')" = "from dep" ] ||
    { bad npm "the dependency is not installed"; return; }
  ok npm
}

recipe_pip() {
  [ -n "$python" ] || { skip pip "python3 is not installed"; return; }
  "$python" -c 'import ensurepip, venv' 2>/dev/null ||
    { skip pip "python3 has no venv module (package python3-venv)"; return; }
  fresh pip
  # A wheel written by hand: installing it needs neither the network nor a
  # build backend.
  "$python" - <<'PY' || { bad pip "could not write the wheel"; return; }
import base64, hashlib, zipfile
name, ver = "hello_recipe", "1.0"
info = f"{name}-{ver}.dist-info"
files = {
    f"{name}.py": b"GREETING = 'hello'\n",
    f"{info}/METADATA": f"Metadata-Version: 2.1\nName: hello-recipe\nVersion: {ver}\n".encode(),
    f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: recipes.sh\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = [f"{path},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},{len(data)}"
          for path, data in files.items()] + [f"{info}/RECORD,,"]
files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
with zipfile.ZipFile(f"{name}-{ver}-py3-none-any.whl", "w") as wheel:
    for path, data in files.items():
        wheel.writestr(path, data)
PY
  local wheel=./hello_recipe-1.0-py3-none-any.whl
  # --user installs into ~/.local.
  sandbox "$python" -m pip install --user --no-index "$wheel" &&
    { bad pip "pip install --user wrote into the home directory"; return; }
  grep -q 'Permission denied\|Read-only file system' "$base/log" ||
    { bad pip "pip install --user failed for another reason"; return; }
  sandbox sh -c "'$python' -m venv .venv && .venv/bin/pip install --no-index '$wheel'" ||
    { bad pip "a virtual environment in the worktree failed"; return; }
  [ "$(.venv/bin/python -c 'import hello_recipe; print(hello_recipe.GREETING)')" = hello ] ||
    { bad pip "the package is not in the virtual environment"; return; }
  ok pip
}

recipe_ccache() {
  command -v ccache >/dev/null || { skip ccache "ccache is not installed"; return; }
  command -v cc >/dev/null || { skip ccache "no C compiler"; return; }
  fresh ccache
  printf 'int main(void) { return 0; }\n' >hello.c
  # The cache lives in ~/.cache/ccache.
  (unset CCACHE_DIR XDG_CACHE_HOME; sandbox ccache cc -c hello.c -o hello.o) &&
    { bad ccache "ccache wrote into the home directory"; return; }
  grep -q 'Permission denied\|Read-only file system' "$base/log" ||
    { bad ccache "ccache failed for another reason"; return; }
  CCACHE_DIR=$wt/.ccache sandbox sh -c 'ccache cc -c hello.c -o hello.o &&
    ccache cc -c hello.c -o hello.o && ccache --print-stats' ||
    { bad ccache "ccache with CCACHE_DIR in the worktree failed"; return; }
  grep -q '^direct_cache_hit[[:space:]]*1$' "$base/log" ||
    { bad ccache "the second compile was not taken from the cache"; return; }
  ok ccache "$(ccache --version | head -1)"
}

recipe_sqlite() {
  command -v sqlite3 >/dev/null || { skip sqlite "sqlite3 is not installed"; return; }
  fresh sqlite
  # Sorting more than its cache holds spills into a temporary file, which
  # SQLite puts in /var/tmp unless TMPDIR names another place. Under the
  # fallback /var/tmp says it is read-only and SQLite moves on to /tmp.
  local q="pragma cache_size=5; create table t(x);
    with recursive c(i) as (select 1 union all select i+1 from c where i<20000)
    insert into t select randomblob(200) from c; create index i on t(x); select count(*) from t;"
  if [ "$road" = landlock ]; then
    (unset TMPDIR SQLITE_TMPDIR; sandbox sqlite3 db.sqlite "$q") &&
      { bad sqlite "a temporary file was written in /var/tmp"; return; }
    grep -q 'unable to open database file' "$base/log" ||
      { bad sqlite "sqlite3 failed for another reason"; return; }
    rm -f db.sqlite*
  fi
  TMPDIR=/tmp sandbox sqlite3 db.sqlite "$q" || { bad sqlite "with TMPDIR=/tmp it failed"; return; }
  [ "$(cat "$base/log")" = 20000 ] || { bad sqlite "unexpected output"; return; }
  ok sqlite "sqlite3 $(sqlite3 --version | cut -d' ' -f1)"
}

recipe_pytest() {
  command -v pytest >/dev/null || { skip pytest "pytest is not installed"; return; }
  pytest -p xdist --version >/dev/null 2>&1 ||
    { skip pytest "pytest-xdist is not installed"; return; }
  fresh pytest
  printf 'import pytest\n@pytest.mark.parametrize("n", range(4))\ndef test_plain(n):\n    assert n >= 0\n' >test_plain.py
  printf 'import multiprocessing\ndef test_lock():\n    multiprocessing.Lock()\n' >test_mp.py
  # xdist's workers talk over pipes: they need nothing extra.
  sandbox pytest -q -n 2 test_plain.py || { bad pytest "pytest -n 2 failed"; return; }
  if [ "$road" = landlock ]; then
    # A multiprocessing lock is a semaphore in /dev/shm; the error names no path.
    sandbox pytest -q -p no:cacheprovider test_mp.py &&
      { bad pytest "a multiprocessing lock worked without /dev/shm"; return; }
    grep -q 'PermissionError: \[Errno 13\] Permission denied$' "$base/log" ||
      { bad pytest "the lock failed for another reason"; return; }
  fi
  MIRVAK_SANDBOX_WRITABLE=/dev/shm sandbox pytest -q -n 2 test_plain.py test_mp.py ||
    { bad pytest "with /dev/shm writable it failed"; return; }
  ok pytest "$(pytest --version 2>&1 | head -1)"
}

# The coding assistants come from npm and the test command does not install
# them; where they are installed, each starts with its state in the
# worktree, as far as it gets without the network or a login.
recipe_codex() {
  command -v codex >/dev/null ||
    { skip codex "codex is not installed (npm package @openai/codex)"; return; }
  fresh codex
  # Its home must exist before it starts.
  CODEX_HOME=$wt/.codex sandbox codex login status &&
    { bad codex "codex started without its home"; return; }
  grep -q 'does not exist' "$base/log" || { bad codex "codex failed for another reason"; return; }
  mkdir -p .codex
  TMPDIR=/tmp CODEX_HOME=$wt/.codex sandbox codex login status
  grep -q 'Not logged in' "$base/log" && ! grep -q 'Permission denied\|Read-only' "$base/log" ||
    { bad codex "codex with its home in the worktree failed"; return; }
  # Its own sandbox is built on bwrap, which cannot start inside.
  TMPDIR=/tmp CODEX_HOME=$wt/.codex sandbox codex sandbox -- true &&
    { bad codex "codex's own sandbox started inside"; return; }
  grep -q '^bwrap: ' "$base/log" || { bad codex "codex's sandbox failed for another reason"; return; }
  ok codex "$(codex --version 2>/dev/null | tail -1)"
}

recipe_gemini() {
  command -v gemini >/dev/null ||
    { skip gemini "gemini is not installed (npm package @google/gemini-cli)"; return; }
  fresh gemini
  # It keeps its state in ~/.gemini, whatever the XDG variables say.
  XDG_CONFIG_HOME=$wt/.config XDG_DATA_HOME=$wt/.local/share XDG_STATE_HOME=$wt/.local/state \
    XDG_CACHE_HOME=$wt/.cache sandbox gemini --version
  grep -q "mkdir '$HOME/.gemini'" "$base/log" ||
    { bad gemini "gemini did not try the home directory"; return; }
  GEMINI_CLI_HOME=$wt sandbox gemini --version || { bad gemini "gemini --version failed"; return; }
  ! grep -q "$HOME" "$base/log" && [ -d .gemini ] ||
    { bad gemini "gemini with GEMINI_CLI_HOME in the worktree failed"; return; }
  ok gemini "gemini $(tail -1 "$base/log")"
}

recipe_claude() {
  command -v claude >/dev/null ||
    { skip claude "claude is not installed (npm package @anthropic-ai/claude-code)"; return; }
  fresh claude
  CLAUDE_CONFIG_DIR=$wt/.claude sandbox claude auth status
  [ -f .claude/.claude.json ] && ! grep -q 'EACCES\|EROFS' "$base/log" ||
    { bad claude "claude with CLAUDE_CONFIG_DIR in the worktree failed"; return; }
  ok claude "claude $(claude --version 2>/dev/null | head -1)"
}

all() {
  recipe_make
  recipe_cargo
  recipe_go
  recipe_npm
  recipe_pip
  recipe_ccache
  recipe_sqlite
  recipe_pytest
  recipe_codex
  recipe_gemini
  recipe_claude
}
all
if [ -z "$failsys" ]; then
  echo "the fallback road was not tried: no failsys given"
elif ! for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
  [ -x "$d/bwrap" ] && break
done; then
  echo "the fallback road was not tried: bwrap is not installed"
else
  # 444 is landlock_create_ruleset; 38 is ENOSYS, a kernel without Landlock.
  road=fallback launcher=("$failsys" 444=38 --)
  all
fi
((failures == 0)) || exit 1
echo "recipes: ok ($ran tried)"
