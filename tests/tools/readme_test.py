"""Every shell command the README shows, run: the first session by hand and the examples for a
real server against the mock endpoint on loopback, the demo as it stands, and each other script
checked to be one that CI or this suite runs. A command added to the README without a way to run
it here fails this test. The binaries come from KESTROW_CLI and KESTROW_MOCK."""

import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CLI = os.environ.get("KESTROW_CLI", os.path.join(ROOT, "build/tools/kestrow"))
MOCK = os.environ.get("KESTROW_MOCK", os.path.join(ROOT, "build/tools/kestrow-mock-server"))
BUILT_TOOLS = os.path.dirname(CLI)

# Every request goes to loopback, whatever proxy the environment names; no variable of the
# caller's that the tool reads (each test sets those it needs).
for _name in [n for n in os.environ if n.lower().endswith("_proxy")]:
    del os.environ[_name]
for _name in ("KESTROW_URL", "KESTROW_PASSWORD", "KESTROW_PROFILES", "XDG_CONFIG_HOME", "NO_COLOR"):
    os.environ.pop(_name, None)
os.environ["no_proxy"] = os.environ["NO_PROXY"] = "*"


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as source:
        return source.read()


def readme_blocks(language):
    """The README's fenced blocks of one language, each a list of lines."""
    text = read("README.md")
    return [block.splitlines() for block in re.findall(rf"^```{language}\n(.*?)^```", text, re.S | re.M)]


def command_of(line):
    """The line without its trailing comment; "" for a comment or a blank line."""
    return re.sub(r"\s+#.*$", "", line).strip() if not line.lstrip().startswith("#") else ""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Mock:
    def __init__(self, password):
        self.process = subprocess.Popen([MOCK], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                        env=dict(os.environ, KESTROW_PASSWORD=password))
        self.url = self.process.stdout.readline().split()[2]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=10)
        self.process.stdout.close()


class ReadmeCommands(unittest.TestCase):
    def test_the_first_session_runs_as_pasted(self):
        [session] = [b for b in readme_blocks("sh") if any("kestrow-mock-server --port 8080" in l for l in b)]
        port = free_port()
        script = "\n".join(session).replace("8080", str(port)).replace("build/tools/", BUILT_TOOLS + "/")
        with tempfile.TemporaryDirectory() as folder:
            result = subprocess.run(["bash", "-e", "-c", script], cwd=folder, capture_output=True, text=True,
                                    timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        replies = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
        self.assertEqual(replies[0], {"Server": "kestrow mock", "Status": "OK"})
        self.assertIn({"Accepted": 2}, replies)
        self.assertIn("Usage: kestrow log get", result.stdout)
        self.assertIn(f"listening on http://127.0.0.1:{port}/", result.stdout)

    def test_the_examples_for_a_real_server_run_against_the_mock(self):
        mock = Mock("real-secret")
        self.addCleanup(mock.stop)
        with tempfile.TemporaryDirectory() as folder:
            # The README's profile file, with its servers moved to the mock.
            [profile_lines] = [b for b in readme_blocks("json") if '"servers"' in "\n".join(b)]
            profile = json.loads("\n".join(profile_lines))
            password_file = os.path.join(folder, "password")
            with open(password_file, "w") as out:
                out.write("real-secret\n")
            for server in profile["servers"].values():
                server["url"] = mock.url
                if "password_file" in server:
                    server["password_file"] = password_file
            profiles = os.path.join(folder, "servers.json")
            with open(profiles, "w") as out:
                json.dump(profile, out)
            env = dict(os.environ, KESTROW_URL=mock.url, KESTROW_PASSWORD="real-secret",
                       KESTROW_PROFILES=profiles, EU1_PASSWORD="real-secret")
            commands = [command_of(l) for b in readme_blocks("sh") for l in b if "kestrow-mock-server" not in "".join(b)]
            tool_commands = [c for c in commands if c.startswith("build/tools/kestrow ")]
            self.assertGreater(len(tool_commands), 3)
            for command in tool_commands:
                with self.subTest(command):
                    words = command.split()[1:]
                    if words[:2] == ["log", "follow"]:
                        self.assertEqual(self.follow_until_ctrl_c(words, env), 130)
                        continue
                    result = subprocess.run([CLI, *words], capture_output=True, text=True, env=env, timeout=30)
                    self.assertEqual(result.returncode, 0, result.stderr)

    def follow_until_ctrl_c(self, words, env):
        follow = subprocess.Popen([CLI, *words], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.assertEqual(follow.stdout.readline(), "server started\n")
        follow.send_signal(signal.SIGINT)
        status = follow.wait(timeout=10)
        follow.stdout.close()
        follow.stderr.close()
        return status

    def test_every_other_command_is_run_by_ci_or_by_this_suite(self):
        def project_scripts(text):  # scripts/ of the project's root (not bindings/node/scripts/)
            found = set(re.findall(r"scripts/[\w.-]+\.sh", text))
            return {script for script in found if os.path.isfile(os.path.join(ROOT, script))}

        run_by_ci = project_scripts(read(".ci/run"))
        for script in list(run_by_ci):  # and the scripts those run
            run_by_ci |= project_scripts(read(script))
        # The build commands are test.sh's own first steps; the demo is run right here.
        run_here = {"scripts/install-dependencies.sh", "cmake", "scripts/demo.sh"}
        skip = ("build/tools/", "export ", "sleep ", "kill ")
        for block in readme_blocks("sh"):
            for command in filter(None, map(command_of, block)):
                if command.startswith(skip):
                    continue
                with self.subTest(command):
                    first = command.split()[0]
                    self.assertTrue(first in run_by_ci or first in run_here, f"nothing runs {command!r}")

    def test_the_demo_runs(self):
        result = subprocess.run([os.path.join(ROOT, "scripts", "demo.sh")], capture_output=True, text=True,
                                timeout=600, cwd=ROOT)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('$ kestrow ping\n{"Server":"kestrow mock","Status":"OK"}\n(exit status 0)', result.stdout)
        self.assertIn("(exit status 8)", result.stdout)  # the wrong password, shown on purpose


if __name__ == "__main__":
    unittest.main()
