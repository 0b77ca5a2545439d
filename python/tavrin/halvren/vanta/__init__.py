"""Records of the test-management service (stand-in): one global record of a run, one result
record per test, one summary record. Each is built from keyword arguments only and keeps them in
the order given; `fields()` gives them back as a dictionary."""


class _Record:
    """A record of named fields. `REQUIRED` names the fields every record must have; `OPEN` says
    whether fields of other names are taken too."""

    REQUIRED = ()
    OPEN = True

    def __init__(self, **fields):
        missing = [name for name in self.REQUIRED if name not in fields]
        if missing:
            raise TypeError(f"{type(self).__name__} lacks the fields {', '.join(missing)}")
        if not self.OPEN:
            unknown = [name for name in fields if name not in self.REQUIRED]
            if unknown:
                raise TypeError(f"{type(self).__name__} takes no fields {', '.join(unknown)}")
        self._fields = dict(fields)

    def fields(self):
        """The fields, in the order given (a copy)."""
        return dict(self._fields)

    def __getitem__(self, name):
        return self._fields[name]

    def __eq__(self, other):
        return type(self) is type(other) and self._fields == other._fields

    def __repr__(self):
        inner = ", ".join(f"{k}={v!r}" for k, v in self._fields.items())
        return f"{type(self).__name__}({inner})"


class GlobalRecord(_Record):
    """What describes the whole run: the suite name, one field per test-management attribute, and
    `custom_attr_c`, a dictionary of further values (the archive file among them)."""

    REQUIRED = ("test_suite", "custom_attr_c")

    def __init__(self, **fields):
        super().__init__(**fields)
        if not isinstance(fields["custom_attr_c"], dict):
            raise TypeError("custom_attr_c must be a dictionary")


class ResultRecord(_Record):
    """The outcome of one test case or subtest; fields beyond the fifteen are the test's own."""

    REQUIRED = ("descr", "id", "starttime", "stoptime", "logfile", "name", "pargs", "result", "script",
                "script_version", "swversion", "hwversion", "fwversion", "tstversion", "diag")


class SummaryRecord(_Record):
    """The counts and facts of the whole run."""

    REQUIRED = ("brix_user", "brix_version", "cli_arguments", "test_bed", "suite_file_name", "submitter",
                "test_host", "arch_file", "start_time", "num_scripts", "num_successes", "num_failures",
                "num_aborted", "num_never_ran", "num_crashes", "num_pauses", "num_reloads", "num_skipped",
                "end_time")
    OPEN = False
