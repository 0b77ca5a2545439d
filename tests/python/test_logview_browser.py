"""The log view opened in a real browser: headless Chromium loads the page that a served run wrote
and dumps its DOM after load, which must show the run as the page means it (sections with their log
text, results) and no markup from a client turned into elements or run as script."""
import datetime
import os
import shutil
import subprocess

import pytest

from logview_page import figures, parse, sections_of, entries_of
from tavrin.kivreport.client import KivClient
from test_logview import MARKUP, RunLog, check_scripted_page, every_result_page, play, result_spans


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def dump_dom(page, profile):
    exe = chromium()
    if exe is None:
        pytest.skip("Chromium is not installed (scripts/setup.sh installs Debian's chromium)")
    args = [exe, "--headless", "--disable-gpu", "--no-first-run", "--user-data-dir=" + str(profile),
            "--dump-dom", page.as_uri()]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")  # Chromium refuses to sandbox as root
    try:
        run = subprocess.run(args, capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"Chromium cannot start here: {e}")
    if run.returncode != 0 or "<html" not in run.stdout:
        pytest.skip(f"Chromium cannot start here (status {run.returncode}): {run.stderr[-500:]}")
    return run.stdout


def test_the_browser_shows_the_run_and_runs_no_client_markup(server, tmp_path):
    log = RunLog(tmp_path / "run.log")
    try:
        c = KivClient(port=server.port, servername="127.0.0.1", ppid="1")
        c.connect()
        play(c, log)
        page_file = tmp_path / "logs.html"
        c.generate_html_logs(file=str(page_file))
        c.stop_testsuite()
    finally:
        log.close()
    dom = parse(dump_dom(page_file, tmp_path / "profile"))
    # The scripts in the markup would have changed the title, or left elements behind.
    (title,) = dom.find_all(tag="title")
    assert title.text() == "Log view " + datetime.date.today().isoformat()
    assert not dom.find_all(tag="script") and not dom.find_all(tag="img") and not dom.find_all(tag="b")
    assert "tc2: " + MARKUP in entries_of(dom)
    check_scripted_page(dom, log)
    (markup_test,) = [t for name, t in entries_of(dom).items() if name.startswith("tc2")]
    ((_, _, _, text),) = sections_of(markup_test)
    assert "<b>not bold</b> & so on, caf\u00e9 \u2603" in text
    assert figures(dom)["run-date"] == datetime.date.today().isoformat()


def test_the_browser_colours_every_result_and_a_result_not_set(local, tmp_path):
    tests, text = every_result_page(local, str(tmp_path / "run.log"))
    # A copy of the page that writes the colour the browser gives each result into the DOM it dumps.
    probe = ("<script>for (const e of [document.body, ...document.querySelectorAll('.result')])"
             " e.dataset.colour = getComputedStyle(e).color;</script></body>")
    page_file = tmp_path / "colours.html"
    page_file.write_text(text.replace("</body>", probe), encoding="utf-8")
    dom = parse(dump_dom(page_file, tmp_path / "profile"))
    body = dom.find(tag="body").attrs["data-colour"]
    shown = {}
    for word, test in zip([w for w, _ in tests], entries_of(dom).values()):
        colours = {span.attrs["data-colour"] for span in result_spans(test)}
        assert len(colours) == 1 and body not in colours, (word, colours, body)
        shown[word] = colours.pop()
    assert shown["passx"] == shown["passed"] != shown["failed"]
    assert len(set(shown.values())) == 5  # passed, failed, blocked, unknown, never ran or not set
