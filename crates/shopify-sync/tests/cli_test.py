#!/usr/bin/env python3
"""Runs the built shopify-sync executable on small inputs and checks what it
prints, writes and exits with. One group of cases per ctest test:

    cli_test.py --exe PATH --source DIR GROUP [--cmake PATH --build DIR]

Every failing case is reported with its name; the run exits 1 if any failed.
Only the standard library is used.
"""

import argparse
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

FORMATS = ("table", "json", "jsonl")


class Checker:
    def __init__(self, exe, source):
        self.exe = exe
        self.source = source
        self.fixtures = os.path.join(source, "tests", "fixtures")
        self.expected = os.path.join(source, "tests", "expected")
        self.failures = []

    def fixture(self, name):
        return os.path.join(self.fixtures, name)

    def run(self, args, stdin=b"", cwd=None, exe=None, columns=None):
        """Tables fit $COLUMNS when `columns` is given, and have no width limit otherwise."""
        env = {k: v for k, v in os.environ.items() if k != "COLUMNS"}
        if columns is not None:
            env["COLUMNS"] = str(columns)
        return subprocess.run([exe or self.exe] + args, input=stdin, capture_output=True,
                              cwd=cwd, timeout=60, env=env)

    def check(self, case, condition, detail):
        if not condition:
            self.failures.append(f"[{case}] {detail}")

    def expect_success(self, case, result, expected_stdout):
        self.check(case, result.returncode == 0,
                   f"exit status {result.returncode}, stderr: {result.stderr!r}")
        self.check(case, result.stderr == b"", f"stderr not empty: {result.stderr!r}")
        if result.stdout != expected_stdout:
            self.failures.append(f"[{case}] stdout differs:\n--- expected\n"
                                 f"{expected_stdout.decode(errors='replace')}--- got\n"
                                 f"{result.stdout.decode(errors='replace')}")

    def expect_failure(self, case, result, status, *parts):
        self.check(case, result.returncode == status,
                   f"exit status {result.returncode}, wanted {status}; stderr: {result.stderr!r}")
        self.check(case, result.stdout == b"", f"stdout not empty: {result.stdout!r}")
        err = result.stderr.decode(errors="replace")
        self.check(case, err.startswith("shopify-sync: error: "), f"stderr: {err!r}")
        # Bad input gets one line; a bad command line, the usage line too.
        lines = 1 if status == 1 else 3
        self.check(case, err.count("\n") == lines, f"stderr is not {lines} line(s): {err!r}")
        for part in parts:
            self.check(case, part in err, f"stderr lacks {part!r}: {err!r}")

    def expect_bad_input(self, case, result, name, part):
        """`part` follows "name:" when it starts with a place, else the place
        is only checked to be there."""
        if part.startswith(":"):
            self.expect_failure(case, result, 1, name + part)
        else:
            self.expect_failure(case, result, 1, name + ":", part)

    def expected_output(self, name):
        with open(os.path.join(self.expected, name), "rb") as f:
            return f.read()


def command_for(checker, subcommand, recipients="recipients.json"):
    f = checker.fixture
    if subcommand == "link":
        return ["link", "--recipients", f(recipients), "--customers", f("customers.jsonl")]
    if subcommand == "report":
        return ["report", "--recipients", f(recipients), "--customers", f("customers.jsonl"),
                "--store", f("store.json")]
    return ["status", "--store", f("store.json"), "c-ann", "c-bea", "c-bob", "c-none", ""]


def group_outputs(c, _):
    """Whole outputs of each subcommand in each format, against expected files."""
    for subcommand in ("link", "status", "report"):
        for fmt in FORMATS:
            c.expect_success(f"{subcommand} --format {fmt}",
                             c.run(command_for(c, subcommand) + ["--format", fmt]),
                             c.expected_output(f"{subcommand}.{fmt}"))
    # JSON Lines input gives the same results as the array form.
    for subcommand in ("link", "report"):
        c.expect_success(f"{subcommand} from JSON Lines",
                         c.run(command_for(c, subcommand, "recipients.jsonl") + ["--format", "json"]),
                         c.expected_output(f"{subcommand}.json"))
    # Output to a pipe defaults to JSON; any number of threads gives one result.
    c.expect_success("default format in a pipe", c.run(command_for(c, "report")),
                     c.expected_output("report.json"))
    for jobs in ("1", "2", "7"):
        c.expect_success(f"--jobs {jobs}",
                         c.run(command_for(c, "report") + ["--format", "jsonl", "--jobs", jobs]),
                         c.expected_output("report.jsonl"))
    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "empty.json")
        with open(empty, "w") as f:
            f.write("[]\n")
        no_recipients = ["link", "--recipients", empty, "--customers", c.fixture("customers.jsonl")]
        c.expect_success("no recipients, json", c.run(no_recipients + ["--format", "json"]), b"[]\n")
        c.expect_success("no recipients, jsonl", c.run(no_recipients + ["--format", "jsonl"]), b"")
        c.expect_success("no recipients, table", c.run(no_recipients + ["--format", "table"]),
                         b"RECIPIENT  USER  CUSTOMER\n0 of 0 recipients linked\n")
        # A leading byte order mark is ignored, in both forms and in a store.
        for name in ("recipients.json", "recipients.jsonl", "store.json"):
            with open(c.fixture(name), "rb") as f:
                content = f.read()
            with open(os.path.join(tmp, name), "wb") as f:
                f.write(b"\xef\xbb\xbf" + content)
        for recipients in ("recipients.json", "recipients.jsonl"):
            c.expect_success(f"byte order mark, {recipients}",
                             c.run(["report", "--recipients", os.path.join(tmp, recipients),
                                    "--customers", c.fixture("customers.jsonl"),
                                    "--store", os.path.join(tmp, "store.json"),
                                    "--format", "json"]),
                             c.expected_output("report.json"))
    # Within 80 columns, a table's ids are still whole: the link table (all
    # ids) is as wide as its longest ids make it, and no wider.
    out = c.run(command_for(c, "link") + ["--format", "table"], columns=80).stdout.decode()
    c.check("table width", out == c.expected_output("link.table").decode(), out)


# Bad inputs: (case, argument that gets the file, file bytes, key part of the
# message after "<file>:"). The other arguments are the good fixtures.
BAD_INPUTS = [
    ("string field holds a number", "recipients",
     b'[\n  {"recipient_id": "r1",\n   "user_id": 12}\n]',
     ':3:15: "user_id" must be a string, found a number'),
    ("required field missing", "recipients", b'[{"user_id": "u1"}]',
     ':1:2: a recipient lacks the required field "recipient_id"'),
    ("optional text holds a boolean", "recipients",
     b'{"user_id": "u", "recipient_id": "r", "discord_username": true}\n',
     ':1:59: "discord_username" must be a string or null, found a boolean'),
    ("list holds a number", "recipients",
     b'[{"user_id": "u", "recipient_id": "r", "detail_list_1": ["a", 3]}]',
     ':1:63: "detail_list_1" must hold only strings, found a number'),
    ("list is a string", "recipients",
     b'[{"user_id": "u", "recipient_id": "r", "detail_list_2": "a"}]',
     ':1:57: "detail_list_2" must be an array of strings, found a string'),
    ("record is not an object", "recipients", b'[{"user_id": "u", "recipient_id": "r"}, []]',
     ":1:41: a recipient must be an object, found an array"),
    ("line is not an object", "recipients",
     b'{"user_id": "u", "recipient_id": "r"}\n\n  "text"\n',
     ":3:3: each line must hold one object, found a string"),
    ("two objects on one line", "recipients",
     b'{"user_id": "u", "recipient_id": "r"} {"user_id": "v", "recipient_id": "s"}\n',
     ":1:39: unexpected content after the object on this line"),
    ("content after the array", "customers", b'[{"id": "c"}]\n]',
     ":2:1: unexpected content after the top-level array"),
    ("customer id is null", "customers", b'{"id": null}\n', ':1:8: "id" must be a string, found null'),
    ("trailing comma", "customers", b'[{"id": "c"},\n {"id": "d",}]', ":2:"),
    ("bad literal in an unknown field", "customers", b'[{"id": "c", "vip": tru}]',
     ":1:21: invalid JSON"),
    ("bad number in an unknown field", "customers", b'[{"id": "c", "n": -}]', ":1:19: invalid JSON"),
    ("unclosed array", "customers", b'[{"id": "c"}',
     ":1:13: invalid JSON: unexpected end of input"),
    ("unclosed string", "customers", b'[{"id": "c"},\n {"id": "d}]\n',
     ":2:9: invalid JSON: unclosed string"),
    ("control character in a string", "customers", b'[{"id": "c\x01"}]',
     ":1:11: invalid JSON: a control character in a string must be escaped"),
    ("bad escape", "customers", b'[{"id": "c\\q"}]', ":1:9: invalid JSON: malformed string escape"),
    ("invalid UTF-8 in an array", "recipients",
     b'[\n{"user_id": "u", "recipient_id": "r\xc3\x28"}]', ":2:36: invalid UTF-8"),
    ("invalid UTF-8 on a line", "customers",
     b'{"id": "a"}\n{"id": "b"}\n{"id": "\xed\xa0\x80"}\n', ":3:9: invalid UTF-8"),
    ("overlong UTF-8", "customers", b'[{"id": "\xc0\xaf"}]', ":1:10: invalid UTF-8"),
    ("deep nesting in an unknown field", "customers",
     b'[{"id": "c", "x": ' + b"[" * 5000 + b"]" * 5000 + b"}]", "nested too deeply"),
    ("empty file", "recipients", b"", ":1:1: empty input"),
    ("blank file", "customers", b" \n\t\r\n", ":1:1: empty input"),
    ("store is an array", "store", b'[{"orders": []}]',
     ":1:1: the store must be a JSON object, found an array"),
    ("store list is an object", "store", b'{"orders": {}}',
     ':1:12: "orders" must be an array, found an object'),
    ("order lacks its customer", "store", b'{"orders": [{"id": "o1"}]}',
     ':1:13: an order lacks the required field "customer_id"'),
    ("tracking status is a number", "store",
     b'{"tracking": [{"order_id": "o1", "status": 3}]}',
     ':1:44: "status" must be a string, found a number'),
    # Records are read on several threads; the fault reported is still the
    # first in the file, before a later one and before one in the structure.
    ("first of two faults in an array", "recipients",
     b"[\n" + b",\n".join(
         b'{"user_id": "u", "recipient_id": "r"}' if i not in (1500, 2500)
         else b'{"user_id": 7, "recipient_id": "r"}' for i in range(5000)) + b"\n]",
     ':1502:13: "user_id" must be a string, found a number'),
    ("first of two faults in JSON Lines", "recipients",
     b"".join(b'{"user_id": "u", "recipient_id": "r"}\n' if i not in (3000, 4000)
              else b'{"user_id": "u"}\n' for i in range(5000)),
     ':3001:1: a recipient lacks the required field "recipient_id"'),
    ("fault before a broken structure", "recipients",
     b"[\n" + b",\n".join(b'{"user_id": "u", "recipient_id": "r"}' for _ in range(3000)) +
     b',\n{"user_id": null, "recipient_id": "r"},\n{"user_id": "u"} {}\n]',
     ':3002:13: "user_id" must be a string, found null'),
    ("broken structure after good records", "recipients",
     b"[\n" + b",\n".join(b'{"user_id": "u", "recipient_id": "r"}' for _ in range(3000)) +
     b',\n{"user_id": "u", "recipient_id": "r"} {}\n]', ":3002:"),
    ("store is empty", "store", b"", ":1:1: empty input"),
    ("store is a scalar", "store", b"42", "the store must be a JSON object, found a number"),
]


def group_bad_inputs(c, _):
    """Each bad input: exit status 1, nothing on stdout, the place and the fault."""
    good = {"recipients": c.fixture("recipients.json"),
            "customers": c.fixture("customers.jsonl"), "store": c.fixture("store.json")}
    with tempfile.TemporaryDirectory() as tmp:
        for case, argument, content, part in BAD_INPUTS:
            path = os.path.join(tmp, argument + ".json")
            with open(path, "wb") as f:
                f.write(content)
            files = dict(good, **{argument: path})
            if argument == "store":
                args = ["status", "--store", files["store"], "c-ann"]
            else:
                args = ["link", "--recipients", files["recipients"],
                        "--customers", files["customers"]]
            c.expect_bad_input(case, c.run(args), path, part)
            # The same bytes through standard input are named "<stdin>".
            files[argument] = "-"
            if argument == "store":
                args = ["status", "--store", "-", "c-ann"]
            else:
                args = ["link", "--recipients", files["recipients"],
                        "--customers", files["customers"]]
            c.expect_bad_input(case + " (stdin)", c.run(args, stdin=content), "<stdin>", part)

        missing = os.path.join(tmp, "missing.json")
        c.expect_failure("missing file", c.run(["status", "--store", missing, "c"]), 1,
                         missing + ": cannot open: No such file or directory")
        c.expect_failure("directory", c.run(["status", "--store", tmp, "c"]), 1,
                         tmp + ": cannot read: it is a directory")
        locked = os.path.join(tmp, "locked.json")
        with open(locked, "w") as f:
            f.write("{}")
        os.chmod(locked, 0)
        if not os.access(locked, os.R_OK):  # root reads anything
            c.expect_failure("no permission", c.run(["status", "--store", locked, "c"]), 1,
                             locked + ": cannot open: Permission denied")
        c.expect_failure("customer id not UTF-8",
                         c.run(["status", "--store", good["store"], "a", b"\xff".decode(
                             "utf-8", "surrogateescape")]), 1,
                         "customer id 2 is not valid UTF-8")


def group_usage(c, _):
    """A bad command line: exit status 2 and the usage line on stderr."""
    link = command_for(c, "link")
    cases = [
        ("no subcommand", [], "A subcommand is required", "usage: shopify-sync [--help]"),
        ("unknown subcommand", ["frobnicate"], 'unknown subcommand "frobnicate"',
         "usage: shopify-sync [--help]"),
        # A name close to a subcommand runs none of them.
        ("prefix of a subcommand", ["dem"], 'unknown subcommand "dem"',
         # (serve and import follow when the HTTP service is built)
         "{link,status,report,lookup,customers,demo,bulk-query"),
        ("lookup without names", ["lookup", "--customers", "c", "--store", "s"],
         "discord_usernames", "usage: shopify-sync lookup "),
        ("lookup without a store", ["lookup", "--customers", "c", "ann"], "--store (or --shop)",
         "usage: shopify-sync lookup "),
        ("lookup without customers", ["lookup", "--store", "s", "ann"],
         "--customers (or --shop)", "usage: shopify-sync lookup "),
        ("unknown option", link + ["--colour"], "--colour", "usage: shopify-sync link "),
        ("missing option", ["link", "--recipients", "r.json"], "--customers is required",
         "usage: shopify-sync link "),
        ("option without its value", ["report", "--store"], "--store",
         "usage: shopify-sync report "),
        ("bad format", link + ["--format", "xml"], "xml", "usage: shopify-sync link "),
        ("zero jobs", link + ["--jobs", "0"], "--jobs", "usage: shopify-sync link "),
        ("status without ids", ["status", "--store", c.fixture("store.json")], "customer_ids",
         "usage: shopify-sync status "),
        ("demo with an argument", ["demo", "extra"], "extra", "usage: shopify-sync demo"),
        ("standard input twice", ["link", "--recipients", "-", "--customers", "-"],
         "standard input can be read only once", "usage: shopify-sync link "),
    ]
    for case, args, *parts in cases:
        c.expect_failure(case, c.run(args), 2, *parts)
    for args, part in ((["--help"], b"link"), (["link", "--help"], b"--recipients FILE"),
                       (["status", "--help"], b"CUSTOMER_ID"), (["report", "--help"], b"--store"),
                       (["demo", "--help"], b"--format"), (["lookup", "--help"], b"NAME...")):
        result = c.run(args)
        case = " ".join(args)
        c.check(case, result.returncode == 0, f"exit status {result.returncode}")
        c.check(case, part in result.stdout, f"stdout lacks {part!r}: {result.stdout!r}")
    check_version(c)


def check_version(c):
    """--version names the project's version and the commit built: this
    checkout's HEAD when the source is a git checkout (a copy without .git
    says "unknown"); `serve --version` too, when the service is built."""
    with open(os.path.join(c.source, "..", "..", "CMakeLists.txt")) as f:
        version = re.search(r"project\(service VERSION ([0-9.]+)", f.read()).group(1)
    commit = "unknown"
    if shutil.which("git"):
        head = subprocess.run(["git", "-C", c.source, "rev-parse", "--short=12", "HEAD"],
                              capture_output=True, text=True)
        commit = head.stdout.strip() if head.returncode == 0 else commit
    line = re.compile(rf"shopify-sync {re.escape(version)} \(commit {commit}(-dirty)?\)\n")
    commands = [["--version"]]
    if b"serve" in c.run(["--help"]).stdout:
        commands.append(["serve", "--version"])
    for args in commands:
        result = c.run(args)
        case = " ".join(args)
        c.check(case, result.returncode == 0 and line.fullmatch(result.stdout.decode()),
                f"exit status {result.returncode}, stdout {result.stdout!r}, wanted {line.pattern}")


def group_output_file(c, _):
    """--output replaces the file on success only, and leaves no temporary file."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.json")
        c.expect_success("written", c.run(command_for(c, "report") + ["--output", out]), b"")
        with open(out, "rb") as f:
            c.check("written", f.read() == c.expected_output("report.json"),
                    "file differs from report.json")
        c.check("written", oct(os.stat(out).st_mode & 0o777) != oct(0o600),
                "file kept mkstemp's private mode")

        with open(out, "wb") as f:
            f.write(b"previous contents\n")
        bad = os.path.join(tmp, "bad.json")
        with open(bad, "wb") as f:
            f.write(b'[{"user_id": 1}]')
        result = c.run(["link", "--recipients", bad, "--customers", c.fixture("customers.jsonl"),
                        "--output", out, "--format", "table"])
        c.expect_failure("failed run", result, 1, "must be a string")
        with open(out, "rb") as f:
            c.check("failed run", f.read() == b"previous contents\n", "existing file changed")

        c.expect_success("jsonl to a file",
                         c.run(command_for(c, "status") + ["--output", out, "--format", "jsonl"]),
                         b"")
        with open(out, "rb") as f:
            c.check("jsonl to a file", f.read() == c.expected_output("status.jsonl"),
                    "file differs from status.jsonl")

        nowhere = os.path.join(tmp, "no-such-dir", "out.json")
        c.expect_failure("missing directory", c.run(command_for(c, "link") + ["--output", nowhere]),
                         1, nowhere + ": cannot write")
        c.expect_failure("directory as output", c.run(command_for(c, "link") + ["--output", tmp]),
                         1, tmp + ": cannot write")
        left = sorted(os.listdir(tmp))
        c.check("no temporary files", left == ["bad.json", "out.json"], f"directory holds {left}")

        # Through a symbolic link the file it names is replaced; the link stays.
        real = os.path.join(tmp, "real.json")
        link = os.path.join(tmp, "link.json")
        with open(real, "w") as f:
            f.write("old\n")
        os.symlink("real.json", link)
        c.expect_success("through a link", c.run(command_for(c, "status") + ["--output", link,
                                                                            "--format", "jsonl"]),
                         b"")
        c.check("through a link", os.path.islink(link), "the link was replaced")
        with open(real, "rb") as f:
            c.check("through a link", f.read() == c.expected_output("status.jsonl"),
                    "the file the link names differs from status.jsonl")

        # A pipe is written in place, not replaced by a file.
        fifo = os.path.join(tmp, "results.fifo")
        os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(open(fifo, "rb").read()))
        reader.start()
        c.expect_success("to a pipe", c.run(command_for(c, "status") + ["--output", fifo,
                                                                       "--format", "jsonl"]), b"")
        reader.join(timeout=30)
        c.check("to a pipe", stat.S_ISFIFO(os.lstat(fifo).st_mode), "the pipe was replaced")
        c.check("to a pipe", received == [c.expected_output("status.jsonl")],
                f"the pipe carried {received!r}")


def group_stdin(c, _):
    """'-' reads standard input, for every file argument."""
    f = c.fixture
    with open(f("recipients.json"), "rb") as r, open(f("customers.jsonl"), "rb") as cu, \
            open(f("store.json"), "rb") as s:
        recipients, customers, store = r.read(), cu.read(), s.read()
    c.expect_success("recipients from stdin",
                     c.run(["link", "--recipients", "-", "--customers", f("customers.jsonl"),
                            "--format", "jsonl"], stdin=recipients),
                     c.expected_output("link.jsonl"))
    c.expect_success("customers from stdin",
                     c.run(["report", "--recipients", f("recipients.json"), "--customers", "-",
                            "--store", f("store.json"), "--format", "table"], stdin=customers),
                     c.expected_output("report.table"))
    c.expect_success("store from stdin",
                     c.run(["report", "--recipients", f("recipients.json"),
                            "--customers", f("customers.jsonl"), "--store", "-",
                            "--format", "json"], stdin=store),
                     c.expected_output("report.json"))
    c.expect_success("status store from stdin",
                     c.run(["status", "--store", "-", "c-ann", "c-bea", "c-bob", "c-none", "",
                            "--format", "table"], stdin=store),
                     c.expected_output("status.table"))


def group_demo(c, _):
    """demo from the build tree, run from another directory, with no argument."""
    with tempfile.TemporaryDirectory() as tmp:
        c.expect_success("demo", c.run(["demo"], cwd=tmp), c.expected_output("demo.json"))
        c.expect_success("demo table", c.run(["demo", "--format", "table"], cwd=tmp),
                         c.expected_output("demo.table"))


def group_demo_installed(c, options):
    """demo from an install prefix, with the build tree out of reach."""
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "prefix")
        install = subprocess.run([options.cmake, "--install", options.build, "--prefix", prefix,
                                  "--component", "shopify-sync"], capture_output=True)
        c.check("install", install.returncode == 0, f"cmake --install failed: {install.stderr!r}")
        if install.returncode != 0:
            return
        # Moving the prefix shows the data is found relative to the executable.
        moved = os.path.join(tmp, "moved")
        shutil.move(prefix, moved)
        exe = os.path.join(moved, "bin", "shopify-sync")
        for name in ("recipients.json", "customers.json", "store.json"):
            c.check("installed data", os.path.isfile(os.path.join(moved, "share", "shopify-sync",
                                                                  name)), f"{name} not installed")
        c.expect_success("installed demo", c.run(["demo", "--format", "table"], cwd=tmp, exe=exe),
                         c.expected_output("demo.table"))
        os.remove(os.path.join(moved, "share", "shopify-sync", "store.json"))
        c.expect_failure("installed demo without its data", c.run(["demo"], cwd=tmp, exe=exe), 1,
                         "store.json: cannot open")


def group_bulk_export(c, _):
    """A Shopify bulk export as --customers and --store, detected by content; bulk-query."""
    export = os.path.join(c.source, "..", "shopify", "tests", "data", "store.jsonl")
    recipients = c.fixture("export-recipients.json")
    report = ["report", "--recipients", recipients, "--customers", export, "--store", export]
    for fmt in ("json", "table"):
        c.expect_success(f"report on an export, {fmt}", c.run(report + ["--format", fmt]),
                         c.expected_output(f"report-export.{fmt}"))
    # One read serves both: a pipe, which can be read only once, as both files.
    with open(export, "rb") as f:
        export_bytes = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "export.fifo")
        os.mkfifo(fifo)
        writer = threading.Thread(target=lambda: open(fifo, "wb").write(export_bytes))
        writer.start()
        c.expect_success("report on one export through a pipe",
                         c.run(["report", "--recipients", recipients, "--customers", fifo,
                                "--store", fifo, "--format", "json"]),
                         c.expected_output("report-export.json"))
        writer.join(timeout=30)
    c.expect_success("status on an export from standard input",
                     c.run(["status", "--store", "-", "--format", "jsonl", "--jobs", "3",
                            "gid://shopify/Customer/1001", "gid://shopify/Customer/1002",
                            "gid://shopify/Customer/1003", "gid://shopify/Customer/9"],
                           stdin=export_bytes),
                     c.expected_output("status-export.jsonl"))
    c.expect_success("status on an export, with order names",
                     c.run(["status", "--store", export, "--format", "jsonl",
                            "gid://shopify/Customer/1001", "gid://shopify/Customer/1002",
                            "gid://shopify/Customer/1003", "gid://shopify/Customer/9"]),
                     c.expected_output("status-export.jsonl"))
    # An export for another metafield is refused, not read as usernames.
    c.expect_bad_input("another metafield", c.run(report + ["--metafield", "social.discord"]),
                       export, ":1: metafield custom.discord_username is not the configured "
                       "social.discord")
    with tempfile.TemporaryDirectory() as tmp:
        bad = os.path.join(tmp, "bad.jsonl")
        with open(bad, "w") as f:
            f.write('{"id":"gid://shopify/Customer/1"}\n'
                    '{"id":"gid://shopify/Order/1","__parentId":"gid://shopify/Customer/2"}\n')
        c.expect_bad_input("export with an orphan", c.run(["status", "--store", bad, "x"]), bad,
                           ":2:44: parent gid://shopify/Customer/2 did not appear on an earlier line")
        # The tool's own customer lines stay its own format, gid ids or not.
        own = os.path.join(tmp, "customers.jsonl")
        with open(own, "w") as f:
            f.write('{"id":"gid://shopify/Customer/1001","discord_username":"alice"}\n')
        c.expect_success("own customers with gid ids",
                         c.run(["link", "--recipients", recipients, "--customers", own,
                                "--format", "jsonl"]),
                         c.expected_output("link-own-gids.jsonl"))
    query = c.run(["bulk-query"])
    c.check("bulk-query", query.returncode == 0 and query.stderr == b"", f"{query!r}")
    text = query.stdout.decode()
    c.check("bulk-query text", text.startswith("# store: run with bulkOperationRunQuery")
            and 'metafield(namespace: "custom", key: "discord_username")' in text
            and "__parentId" not in text and text.endswith("}\n"), text)
    other = c.run(["bulk-query", "--metafield", "social.discord"]).stdout.decode()
    c.check("bulk-query --metafield",
            'metafield(namespace: "social", key: "discord")' in other, other)
    c.expect_failure("bulk-query --metafield without a dot",
                     c.run(["bulk-query", "--metafield", "discord"]), 2, "NAMESPACE.KEY")


def group_lookup(c, _):
    """lookup: the customer the linker picks for each username and its status row."""
    f = c.fixture
    files = ["--customers", f("customers.jsonl"), "--store", f("store.json")]
    names = [" Ann\u00a0", "ANN", "@bea", "zed", "CÉLINE", "cÉline", ""]
    for fmt in ("json", "table"):
        c.expect_success(f"lookup --format {fmt}", c.run(["lookup"] + files + names + ["--format", fmt]),
                         c.expected_output(f"lookup.{fmt}"))
    # Every recipient's username finds the customer link gives it, and the row
    # is that customer's status row with the username in front.
    with open(f("recipients.json"), "rb") as r:
        recipients = json.loads(r.read())
    usernames = [r["discord_username"] for r in recipients if r.get("discord_username") is not None]
    links = json.loads(c.run(command_for(c, "link") + ["--format", "json"]).stdout)
    rows = json.loads(c.run(["lookup"] + files + usernames + ["--format", "json"]).stdout)
    linked = {r["recipient_id"]: r["shopify_customer_id"] for r in links}
    expected = [linked[r["recipient_id"]] for r in recipients
                if r.get("discord_username") is not None]
    c.check("lookup agrees with link", [row["customer_id"] for row in rows] == expected,
            f"{rows} against {expected}")
    found = [row for row in rows if row["customer_id"] is not None]
    status = json.loads(c.run(["status", "--store", f("store.json"), "--format", "json"] +
                              [row["customer_id"] for row in found]).stdout)
    c.check("lookup rows are status rows",
            [{k: v for k, v in row.items() if k != "discord_username"} for row in found] == status
            and all(list(row)[0] == "discord_username" for row in rows), f"{found} against {status}")
    # An export as both files, with order names; a username from standard input is not a thing.
    export = os.path.join(c.source, "..", "shopify", "tests", "data", "store.jsonl")
    out = c.run(["lookup", "--customers", export, "--store", export, "--format", "jsonl", "Alice"])
    c.check("lookup on an export", out.returncode == 0 and json.loads(out.stdout) == {
        "discord_username": "Alice", "customer_id": "gid://shopify/Customer/1001",
        "order_id": "00000005123456789012", "order_name": "#2001",
        "fulfillment_status": "Delivered", "tracking_status": "In Transit",
        "tracking_url": "https://track.example/1Z701", "tracking_number": "1Z701"}, f"{out!r}")
    c.expect_failure("username not UTF-8",
                     c.run(["lookup"] + files + ["ann", b"\xff".decode("utf-8", "surrogateescape")]),
                     1, "Discord username 2 is not valid UTF-8")


def group_tables(c, _):
    """Narrow tables: ids are never cut; detail columns wrap, then are left out."""
    f = c.fixture
    report = command_for(c, "report") + ["--format", "table"]
    recipient_ids = [r["recipient_id"] for r in json.load(open(f("recipients.json")))]
    # The ids alone take 104 columns; the whole table 142.
    for columns in (200, 142, 141, 120, 104, 80, 1):
        out = c.run(report, columns=columns).stdout.decode()
        lines = out.splitlines()
        case = f"report in {columns} columns"
        for rid in recipient_ids:
            c.check(case, any(line.startswith(rid + " ") for line in lines), f"{rid} cut:\n{out}")
        # Only a line whose ids alone are wider than the terminal is wider.
        c.check(case, all(len(line) <= max(columns, 104) for line in lines), out)
        c.check(case, ("left out to fit" in out) == (columns < 142), out)
    # Detail columns are left out from the right, and named.
    out = c.run(report, columns=120).stdout.decode()
    c.check("left out, named", out.splitlines()[0].split() == [
        "RECIPIENT", "USER", "DISCORD", "CUSTOMER", "ORDER", "NAME"] and out.endswith(
        "(left out to fit 120 columns: FULFILLMENT, TRACKING; "
        "--format json shows every field)\n"), out)
    # A long username wraps at its spaces within its column, beside whole ids.
    with tempfile.TemporaryDirectory() as tmp:
        recipients = os.path.join(tmp, "recipients.json")
        with open(recipients, "w") as out_file:
            json.dump([{"user_id": "user-0001", "recipient_id": "recipient-0001",
                        "discord_username": "a name with words in it"},
                       {"user_id": "u2", "recipient_id": "r2", "discord_username": "ann"},
                       {"user_id": "u3", "recipient_id": "r3", "discord_username": "abcdefghijklmnop"}],
                      out_file)
        out = c.run(["report", "--recipients", recipients, "--customers", f("customers.jsonl"),
                     "--store", f("store.json"), "--format", "table"], columns=80).stdout.decode()
        c.check("wrapped", out == (
            "RECIPIENT       USER       DISCORD  CUSTOMER  ORDER  NAME  FULFILLMENT  TRACKING\n"
            "recipient-0001  user-0001  a name   -         -      -     -            -\n"
            "                           with\n"
            "                           words\n"
            "                           in it\n"
            "r2              u2         ann      c-ann     o9     -     In Transit   Packing\n"
            "r3              u3         abcdefg  -         -      -     -            -\n"
            "                           hijklmn\n"
            "                           op\n"
            "1 of 3 recipients linked\n"), out)


# (case: the customer of fixtures/tracking-*.json, and its recipient's and
# username's name; the tracking link and number its rows show). Fulfillments
# are read latest first, the link and the number each on its own.
TRACKING = [
    ("no-fulfillment", None, None),
    ("no-tracking-info", None, None),
    ("one-url", "https://track.example/1Z-ONE", "1Z-ONE"),
    ("earlier-only", "https://track.example/1Z-EARLY", "1Z-EARLY"),
    ("url-earlier", "https://track.example/URL-FIRST", "NUMBER-LATER"),
    ("number-earlier", "https://track.example/URL-LATER", "NUMBER-FIRST"),
    ("number-only", None, "RR123456789CN"),
    ("latest", "https://track.example/1Z-NEW", "1Z-NEW"),
    ("mixed", "https://track.example/SECOND", "THIRD"),
    # Empty texts count as none, and only a fulfillment's first link is read.
    ("empty-texts", "https://track.example/1Z-KEPT", "1Z-KEPT"),
    # Another of the customer's orders has tracking; the one shown has none.
    ("older-order", None, None),
    ("named", 'https://track.example/1Z1001?lang=en&n="1"', "1Z1001"),
    ("no-order", None, None),
]


def group_tracking(c, _):
    """Every status, report and lookup row ends with its order's tracking link and number."""
    f = c.fixture
    store = ["--store", f("tracking-store.json")]
    customers = ["--customers", f("tracking-customers.json")]
    names = [name for name, _, _ in TRACKING]
    runs = {
        "status": ["status"] + store + ["c-" + n for n in names],
        "report": ["report", "--recipients", f("tracking-recipients.json")] + customers + store,
        "lookup": ["lookup"] + customers + store + names,
    }
    for command, args in runs.items():
        out = c.run(args + ["--format", "jsonl"])
        c.check(command, out.returncode == 0 and out.stderr == b"", f"{out!r}")
        rows = [json.loads(line, object_pairs_hook=list) for line in out.stdout.splitlines()]
        c.check(f"{command} rows", len(rows) == len(TRACKING), f"{out.stdout!r}")
        for (name, url, number), row in zip(TRACKING, rows):
            c.check(f"{command} {name}", row[-2:] == [("tracking_url", url),
                                                      ("tracking_number", number)]
                    and [k for k, _ in row].count("tracking_url") == 1, f"{row}")
            named = dict(row).get("order_name")
            c.check(f"{command} {name} order name", named == ("#1001" if name == "named" else None),
                    f"{row}")


GROUPS = {
    "tracking": group_tracking,
    "lookup": group_lookup,
    "tables": group_tables,
    "outputs": group_outputs,
    "bad_inputs": group_bad_inputs,
    "usage": group_usage,
    "output_file": group_output_file,
    "stdin": group_stdin,
    "demo": group_demo,
    "demo_installed": group_demo_installed,
    "bulk_export": group_bulk_export,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--source", required=True, help="crates/shopify-sync")
    parser.add_argument("--cmake")
    parser.add_argument("--build")
    parser.add_argument("group", choices=sorted(GROUPS))
    options = parser.parse_args()
    checker = Checker(os.path.abspath(options.exe), options.source)
    GROUPS[options.group](checker, options)
    for failure in checker.failures:
        print("FAIL " + failure)
    if checker.failures:
        return 1
    print(f"ok: {options.group}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
