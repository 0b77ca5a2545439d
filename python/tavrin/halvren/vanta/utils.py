"""Writing the test-management results file and uploading it (stand-in).

The results file, ``<logsdir>/<prefix>.results``, is one JSON document in UTF-8::

    {"format": "vanta-results", "version": 1,
     "global": {<field>: <value>, ...},
     "results": [{<field>: <value>, ...}, ...],
     "summary": {<field>: <value>, ...}}

Fields keep the order in which the records were built; a value that JSON cannot hold is written as
its text. The file is written under a temporary name in the same directory and renamed over the
old one, so a reader sees either the old file or the whole new one, never a part.

The upload sends that document over HTTP: ``POST <base>/import`` with a JSON body holding the
results, the user, folder, configuration id, the options (always a list of texts; a text is split
as a shell would split it, without running one), the text of the commands file, and the further
keywords under "extra". A reply outside 2xx, or no reply, raises. Nothing here logs the user's
credentials: the log line names the file and the host only.
"""
import json
import logging
import os
import shlex
import tempfile
import urllib.parse
import urllib.request

FORMAT = "vanta-results"
VERSION = 1
# Seconds an upload may stay silent before it counts as failed.
UPLOAD_TIMEOUT = 300
_log = logging.getLogger(__name__)


def results_path(logsdir, prefix):
    """The path of the results file, as the server names it to the upload."""
    return f"{logsdir}/{prefix}.results"


def _check_prefix(prefix):
    if not isinstance(prefix, str) or prefix in ("", ".", "..") or "/" in prefix or "\0" in prefix:
        raise ValueError(f"results-file prefix must be a plain file name: {prefix!r}")


def write_vanta_file(logsdir, prefix, global_record, result_records, summary_record, *, temp_files=None):
    """Writes the results file of the records atomically and returns its path. `temp_files`, when
    given, makes the temporary file that the results are written through (`make(folder, prefix,
    suffix)` gives a descriptor and a path, as `tempfile.mkstemp` does) and is told once that file is
    renamed or removed (`forget(path)`): a report server passes its own, whose files a signal that
    ends the process removes."""
    _check_prefix(prefix)
    document = {
        "format": FORMAT,
        "version": VERSION,
        "global": global_record.fields(),
        "results": [r.fields() for r in result_records],
        "summary": summary_record.fields(),
    }
    text = json.dumps(document, ensure_ascii=False, indent=1, default=str)
    path = results_path(logsdir, prefix)
    # The temporary name must fit the file-name limit whatever the prefix's length.
    try:
        if temp_files is None:
            fd, tmp = tempfile.mkstemp(dir=logsdir, prefix=".vanta.", suffix=".tmp")
        else:
            fd, tmp = temp_files.make(logsdir, ".vanta.", ".tmp")
    except OSError as e:
        raise _naming(e, path) from e
    try:
        # mkstemp makes the file private; the results file is as readable as every other report.
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.replace(tmp, path)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise _naming(e, path) from e
        raise
    finally:
        if temp_files is not None:
            temp_files.forget(tmp)
    return path


def _naming(error, path):
    """`error` as it would read had it happened to the results file itself: the caller knows that
    name, not the temporary one it is written through."""
    if error.errno is None:
        return error
    return type(error)(error.errno, error.strerror, path)


def read_vanta_file(path):
    """The document of a results file (for checks and tools)."""
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    if document.get("format") != FORMAT:
        raise ValueError(f"{path} is not a test-management results file")
    return document


def _options(importer_options):
    if importer_options is None:
        return []
    if isinstance(importer_options, str):
        return shlex.split(importer_options)
    if isinstance(importer_options, (list, tuple)):
        return [str(o) for o in importer_options]
    raise TypeError(f"importer options must be a text or a list, not {type(importer_options).__name__}")


def _endpoint(dns):
    if not dns:
        raise ValueError("no test-management host to upload to")
    base = dns if "://" in dns else f"http://{dns}"
    parts = urllib.parse.urlsplit(base)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise ValueError("the test-management host must be a host name or an http(s) address")
    return base.rstrip("/") + "/import"


def call_importer(path, dns, user, commands_file, folder, config_id, importer_options, /, **extra):
    """Uploads the results file at `path` to the test-management host `dns` ("host[:port]" or an
    http(s) address). Returns the reply's decoded JSON (or None for an empty reply); raises on
    any failure. The seven are positional only, so every leftover request key, whatever its
    name (`user`, `path`, `timeout` ...), travels in `extra`."""
    url = _endpoint(dns)
    commands = None
    if commands_file:
        with open(commands_file, encoding="utf-8") as f:
            commands = f.read()
    body = {
        "results": read_vanta_file(path),
        "user": user,
        "folder": folder,
        "config_id": config_id,
        "options": _options(importer_options),
        "commands": commands,
        "extra": extra,
    }
    data = json.dumps(body, ensure_ascii=False, default=str).encode("utf-8")
    request = urllib.request.Request(url, data=data, method="POST",
                                     headers={"Content-Type": "application/json; charset=utf-8"})
    parts = urllib.parse.urlsplit(url)
    # The host alone: an address may carry a user and password before it.
    _log.info("Uploading %s to %s", os.path.basename(path), f"{parts.hostname}:{parts.port or parts.scheme}")
    with urllib.request.urlopen(request, timeout=UPLOAD_TIMEOUT) as reply:
        payload = reply.read()
    return json.loads(payload) if payload.strip() else None
