#!/usr/bin/env bash
# One-shot set-up of a fresh machine: system libraries, the virtual environment, the Python packages.
# Idempotent: every step checks what is there first, so a second run costs a second or two.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(libexpat1-dev libevent-dev node-llhttp zlib1g-dev libgtest-dev libbenchmark-dev wrk clang-14 clang-format-14 libclang-rt-14-dev chromium)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The extension modules are built and tested against Python 3.12 alone (pyproject.toml says so too).
is_312() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; }

find_python() {
  if command -v python3.12 >/dev/null 2>&1 && is_312 python3.12; then command -v python3.12; return; fi
  local root
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for c in "$root"/versions/3.12*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
    [ -x "$c" ] && is_312 "$c" && { echo "$c"; return; }
  done
  echo "setup: Python 3.12 is needed (python3.12 not found); kivreport builds and is tested on 3.12 only" >&2
  exit 1
}

if [ ! -x .venv/bin/python ]; then
  PY=$(find_python)
  echo "setup: creating .venv with $PY"
  "$PY" -m venv .venv
elif ! is_312 .venv/bin/python; then
  echo "setup: .venv has Python $(.venv/bin/python -c 'import sys; print(*sys.version_info[:2], sep=".")' 2>/dev/null || echo '?'), not 3.12; remove .venv and run again" >&2
  exit 1
fi

stamp=.venv/.requirements.stamp
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi

# The development tree is the package: built modules land beside the Python files under python/.
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$PWD/python" > "$site/kivreport-dev.pth"

# The console scripts of pyproject.toml, for the development tree (an editable install would make them).
for program in kivrunner olvex_sim cliTestscript cliTestcase cliSubtest cliSection; do
  launcher=.venv/bin/$program
  if [ ! -x "$launcher" ]; then
    printf '#!%s\nimport sys\nfrom tavrin.kivreport.%s import main\nsys.exit(main())\n' "$PWD/.venv/bin/python" "$program" > "$launcher"
    chmod +x "$launcher"
  fi
done
