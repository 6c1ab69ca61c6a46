#!/usr/bin/env bash
# Installs what the tests need when it is missing (as root), builds, and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
have() { command -v "$1" >/dev/null 2>&1; }
have g++ || need+=(g++)
# The planted-library escape test builds a shared object at run time.
have cc || need+=(gcc)
have cmake || need+=(cmake)
have git || need+=(git)
have bwrap || need+=(bubblewrap)
have strace || need+=(strace)
have setpriv && have unshare || need+=(util-linux)
# The recipes for extra writable paths run Python's multiprocessing and open
# pseudo-terminals from Python.
have python3 || need+=(python3)
# The terminal tests: a full-screen program, stty.
have less || need+=(less)
have stty || need+=(coreutils)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# Packaging checks: manual page rendering, cpack's DEB (dpkg-shlibdeps for a
# dynamic build), lintian, the shells the completions are for.
have groff || need+=(groff-base)
have dpkg-shlibdeps || need+=(dpkg-dev)
have lintian || need+=(lintian)
[ -f /usr/share/bash-completion/bash_completion ] || need+=(bash-completion)
have zsh || need+=(zsh)
have fish || need+=(fish)
# The recipes of README.md, tried inside the sandbox: make and a Python
# virtual environment (cargo, go and npm are tried only where installed) ...
have make || need+=(make)
# git 2.45 or later for the reftable rows: a Debian trixie root fetched once
# by tests/support/newer-git-root.sh, beside the kernel cache.
have debootstrap || need+=(debootstrap)
# Programs outside that act for the command: a real tmux server.
have tmux || need+=(tmux)
python3 -c 'import ensurepip, venv' 2>/dev/null || need+=(python3-venv)
# ... and ccache, SQLite's temporary files, pytest with xdist (the coding
# assistants, npm packages, are tried only where installed).
have ccache || need+=(ccache)
have sqlite3 || need+=(sqlite3)
have pytest || need+=(python3-pytest)
[ -d /usr/lib/python3/dist-packages/xdist ] || need+=(python3-pytest-xdist)
# Fuzz targets: clang with libFuzzer, 16 because clang 14 cannot compile
# libstdc++'s <expected>.
have clang++-16 || need+=(clang-16)
[ -f /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ] ||
  need+=(libclang-rt-16-dev)
if ((${#need[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The newer git's root is fetched (once; reused from its cache) while the
# build runs; an unreachable archive fails the run.
fetch=
if [ "$(id -u)" -eq 0 ]; then
  bash tests/support/newer-git-root.sh >/dev/null &
  fetch=$!
fi
cmake -S . -B build -DMIRVAK_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
if [ -n "$fetch" ]; then wait "$fetch"; fi
ctest --test-dir build --output-on-failure -j"$(nproc)"
# The static build on real kernels under qemu: Landlock ABI 2, 6 and none.
bash tests/qemu/run-kernels.sh build/mirvak-sandbox
# The same tests built with AddressSanitizer and UBSan (linked dynamically),
# all but the load test, whose thousands of launches the static build runs.
cmake -S . -B build-asan -DMIRVAK_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j2 -LE load
# The fuzz targets: the seed corpus, then ten seconds of fuzzing each.
cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build-fuzz -j"$(nproc)"
ctest --test-dir build-fuzz --output-on-failure -j"$(nproc)"
