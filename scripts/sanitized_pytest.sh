#!/usr/bin/env bash
# Runs Python tests against the extension modules of the sanitizer build (`make sanitize` builds them
# into build/sanitize/pkg): usage `scripts/sanitized_pytest.sh [pytest arguments]`, by default the
# tests of SANITIZED_TESTS below. Fails on any sanitizer report, also from child processes whose
# output a test swallows.
#
# How it runs:
# - The interpreter is not instrumented, so the address sanitizer's runtime is preloaded into it
#   (it must be the first library loaded), with the C++ runtime; every child process the tests
#   start inherits both.
# - PYTHONMALLOC=malloc sends the interpreter's own object allocations through the sanitizer's
#   malloc, so a reference-count fault of a binding (a Python object used after it was freed, a
#   missing or extra Py_INCREF) is caught at the access, not only memory of the native core.
# - Leak detection is off here: the interpreter never frees much of what it allocates at start-up
#   and exit (interned strings, type objects, module state), and a leak suppression cannot tell our
#   allocations from its own, since every allocation of a module has interpreter frames below it.
#   The native core's leaks are caught by the C++ tests under the same build with leak detection
#   on; leaks of bound objects are nanobind's leak report at exit, which fails the run
#   (scripts/nb_leak_check.py, as for the plain test run).
# - Reports go to files under build/sanitize/reports (log_path), one per process.
set -euo pipefail
cd "$(dirname "$0")/.."
SAN=$PWD/build/sanitize
PKG=$SAN/pkg/tavrin/kivreport
TREE=$SAN/pytree
REPORTS=$SAN/reports

# A representative part of the Python tests that keeps `make test` within a few minutes: the
# element binding (fields, views, subclasses, declared classes, records), the conversions and
# error translation, a server's lifecycle and recording in-process and through real processes and
# sockets, the client, the writers with the element-tree builder and the template port, the
# collector's view of native objects, subclasses, the classes found without imports, the release
# pool across threads, forks and exit, random programs whose callbacks change what the core walks,
# the server's tree of clients while such callbacks register clients, and every native walk at its
# deepest in threads with small stacks, where the larger frames of this build matter. (The whole
# suite takes about four and a half minutes this way; the random programs add under a minute, 46 s
# when five of them crashed.)
SANITIZED_TESTS=(
  test_element.py test_field_values.py test_declared.py test_toplevel.py test_compact_values.py
  test_value_text.py test_error_translation.py test_argschecker.py test_decorators.py test_records.py
  test_handlers.py test_testscript_ops.py test_element_classes.py test_lifecycle.py test_recording.py
  test_recording_setters.py test_queries.py test_client_server.py test_reports.py test_xml_writers.py
  test_logview.py test_logging.py test_gc.py test_subclass_build.py test_id_lookups.py
  test_views.py test_dropped_values.py test_hostile_walks.py test_hostile_programs.py test_release_pool.py test_client_tree.py
  test_readers.py test_small_stacks.py
)

[ -f "$PKG/libkivbind.so" ] || { echo "sanitized modules not built: run make sanitize" >&2; exit 2; }

# The package tree: the Python sources of python/, with the sanitized modules in place of the
# development ones (links, so nothing is copied and the development tree is never touched).
rm -rf "$TREE" "$REPORTS"
mkdir -p "$TREE" "$REPORTS"
cp -as "$PWD/python/." "$TREE/"
find "$TREE" -name '*.so' -delete
(cd "$PKG" && find . -name '*.so') | while read -r so; do ln -s "$PKG/$so" "$TREE/tavrin/kivreport/$so"; done
missing=$(cd python && find . -name '*.so' | while read -r so; do [ -e "$TREE/$so" ] || echo "$so"; done)
[ -z "$missing" ] || { echo "no sanitized build of: $missing" >&2; exit 2; }

# The interpreter does not link the C++ runtime, and the sanitizer finds the exception functions
# it intercepts only in libraries present when it starts.
CXX=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$SAN/CMakeCache.txt")
LIBASAN=$("$CXX" -print-file-name=libasan.so)
LIBSTDCXX=$("$CXX" -print-file-name=libstdc++.so)
[ -f "$LIBASAN" ] && [ -f "$LIBSTDCXX" ] || { echo "the sanitizer runtime of $CXX is not found" >&2; exit 2; }
export LD_PRELOAD="$LIBASAN:$LIBSTDCXX${LD_PRELOAD:+:$LD_PRELOAD}"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan"
export PYTHONMALLOC=malloc
export PYTHONPATH="$TREE${PYTHONPATH:+:$PYTHONPATH}"
PY=.venv/bin/python

# The run must really use the sanitized modules.
$PY -c "import sys, tavrin.kivreport._package as p; sys.exit(not p.__file__.startswith('$TREE/'))" ||
  { echo "the sanitized package tree is not the one imported" >&2; exit 2; }

if [ $# -eq 0 ]; then set -- "${SANITIZED_TESTS[@]/#/tests/python/}"; fi
# Through the leak check of every Python test run: nanobind's leak report at exit fails the run.
status=0
$PY scripts/nb_leak_check.py $PY -m pytest -q -p no:cacheprovider "$@" || status=$?

if [ -n "$(ls -A "$REPORTS")" ]; then
  for f in "$REPORTS"/*; do echo "=== $f"; cat "$f"; done >&2
  echo "sanitizers reported errors (above)" >&2
  exit 1
fi
exit $status
