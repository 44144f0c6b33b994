# SPDX-License-Identifier: BSD-3-Clause
"""Headless Chromium for the tests of published pages, driven over its
DevTools pipe (--remote-debugging-pipe: JSON messages ended by a NUL byte,
commands on the child's descriptor 3, answers and events on 4).

load(path, expression) opens file://path in a fresh profile, waits for the
load event, evaluates the expression and returns its JSON value with every
console message of level error, uncaught exception and log entry of level
error the page caused (a missing file, a script error, a blocked request)."""

import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

NAMES = ("chromium", "chromium-browser")


def find():
    for name in NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    def __init__(self, timeout=60.0, screenshot=False):
        path = find()
        if path is None:
            raise RuntimeError("no chromium")
        self.profile = tempfile.mkdtemp(prefix="vantor-chromium-")
        self.timeout = timeout
        # Also save PATH.png of every page loaded (to look at by hand).
        self.screenshot = screenshot
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        args = [path, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + self.profile,
                "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")

        def plumb():
            # Through free descriptors first: either pipe may be 3 or 4.
            a, b = os.dup(to_child_r), os.dup(from_child_w)
            os.dup2(a, 3)
            os.dup2(b, 4)
        self.proc = subprocess.Popen(args, pass_fds=(3, 4),
                                     preexec_fn=plumb, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        return self.wait(lambda m: m.get("id") == self.next_id)

    def _read(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("chromium did not answer in %.0f s" % self.timeout)
            ready, _, _ = select.select([self.from_child], [], [], left)
            if ready:
                chunk = os.read(self.from_child, 1 << 16)
                if not chunk:
                    raise RuntimeError("chromium ended")
                self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def wait(self, test):
        deadline = time.monotonic() + self.timeout
        while True:
            message = self._read(deadline)
            if test(message):
                if "error" in message:
                    raise RuntimeError("chromium: %s" % message["error"])
                return message
            if "method" in message:
                self.events.append(message)

    def close(self):
        try:
            os.write(self.to_child, json.dumps(
                {"id": 0, "method": "Browser.close"}).encode() + b"\0")
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        for fd in (self.to_child, self.from_child):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def load(self, path, expression):
        """(value of expression, [error lines]) of the page at path."""
        target = self.send("Target.createTarget", {"url": "about:blank"})
        target_id = target["result"]["targetId"]
        attached = self.send("Target.attachToTarget",
                             {"targetId": target_id, "flatten": True})
        session = attached["result"]["sessionId"]
        self.events = []
        for domain in ("Runtime", "Log", "Page"):
            self.send(domain + ".enable", session=session)
        went = self.send("Page.navigate", {"url": "file://" + os.path.abspath(path)},
                         session=session)
        if went["result"].get("errorText"):
            raise RuntimeError("%s: %s" % (path, went["result"]["errorText"]))
        self.wait(lambda m: m.get("method") == "Page.loadEventFired" and
                  m.get("sessionId") == session)
        value = self.send("Runtime.evaluate", {"expression": expression,
                                               "returnByValue": True,
                                               "awaitPromise": True}, session=session)
        result = value["result"]
        if "exceptionDetails" in result:
            raise RuntimeError("the check threw: %s" % result["exceptionDetails"])
        errors = []
        for m in self.events:
            if m.get("sessionId") != session:
                continue
            p = m.get("params", {})
            if m["method"] == "Runtime.consoleAPICalled" and p.get("type") in (
                    "error", "assert", "warning"):
                errors.append("console.%s: %s" % (p["type"], " ".join(
                    str(a.get("value", a.get("description"))) for a in p.get("args", []))))
            elif m["method"] == "Runtime.exceptionThrown":
                errors.append("exception: %s" % p.get("exceptionDetails", {}).get("text"))
            elif m["method"] == "Log.entryAdded" and p.get("entry", {}).get("level") in (
                    "error", "warning"):
                errors.append("log: %s" % p["entry"].get("text"))
        if self.screenshot:
            shot = self.send("Page.captureScreenshot", {"captureBeyondViewport": True},
                             session=session)
            with open(path + ".png", "wb") as f:
                f.write(base64.b64decode(shot["result"]["data"]))
        self.send("Target.closeTarget", {"targetId": target_id})
        return result["result"].get("value"), errors
