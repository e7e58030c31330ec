"""A fleet of demo cameras for the Ansible collection's test and benchmark: each the demo's
sandbox (lighttpd over HTTPS, sensor.cgi, the image daemon simulator, its own settings folders
seeded from samples/ and its own certificate and password) on ports of its own, and the
collection installed from ansible/ as its README says, with ansible-playbook run against them.
"""

from __future__ import annotations

import json
import os
import secrets
import shlex
import shutil
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

import ansible_runner
from demo import BUILD, remove_socket, start_daemon, wait_for_socket
from sandbox import REPO, Case
from webserver import WebServer, settings_schema

COLLECTION = REPO / "ansible"


class FleetCamera:
    """One camera: its sandbox, its image daemon simulator (messages in daemon.log) and its
    lighttpd."""

    def __init__(self, name: str, schema: bytes, imgsetd: str):
        self.name = name
        self.case = Case.from_samples()
        self.password = secrets.token_urlsafe(12)
        self._log = open(self.case.root / "daemon.log", "wb")
        self._daemon_command = (imgsetd, schema)
        self.start_daemon()
        self.server = WebServer(self.case, "lighttpd", schema=schema, password=self.password,
                                tls=True).start()
        self.url = self.server.base_url
        self.fingerprint = self.server.fingerprint
        self.certificate = str(self.server.certificate)

    def stored(self) -> bytes:
        return self.case.read("/sysconf/conf.img")

    def messages(self) -> list[str]:
        """The image daemon's messages so far, as the simulator printed them."""
        return (self.case.root / "daemon.log").read_text(errors="replace").splitlines()

    def start_daemon(self) -> None:
        self.daemon = start_daemon(self.case, *self._daemon_command, output=self._log)
        if not wait_for_socket(self.case, self.daemon):
            raise RuntimeError(f"{self.name}: the image daemon simulator did not start")

    def stop_daemon(self) -> None:
        """Ends the image daemon simulator, as a daemon that died: its socket stays behind."""
        self.daemon.terminate()
        self.daemon.wait(timeout=30)

    def stop_server(self) -> None:
        self.server.stop()

    def start_server(self) -> None:
        """Serves again, on a free port: its own may have been taken meanwhile."""
        self.server.port = None
        self.server.start()
        self.url = self.server.base_url

    def close(self) -> None:
        self.server.stop()
        if self.daemon.poll() is None:
            self.daemon.terminate()
            self.daemon.wait(timeout=30)
        self._log.close()
        remove_socket(self.case)
        shutil.rmtree(self.case.root, ignore_errors=True)


class Fleet:
    """count cameras, cam01 on; the collection installed into a folder of
    the fleet's own."""

    def __init__(self, count: int, imgsetd: str | None = None):
        self.folder = Path(tempfile.mkdtemp(prefix="fleet-"))
        self.schema = settings_schema()
        imgsetd = imgsetd or os.environ.get("IMGSETD", str(BUILD / "tools" / "imgsetd"))
        names = [f"cam{i:02d}" for i in range(1, count + 1)]
        self.cameras: dict[str, FleetCamera] = {}
        self._runs = 0
        try:
            # One after the other from this thread: the sandboxes end with the thread that
            # started them (bwrap --die-with-parent).
            for name in names:
                self.cameras[name] = FleetCamera(name, self.schema, imgsetd)
            self.collections = self.folder / "collections"
            self.run(["ansible-galaxy", "collection", "install", "--force", str(COLLECTION),
                      "-p", str(self.collections)])
        except BaseException:
            self.close()
            raise

    def environment(self) -> dict[str, str]:
        env = dict(os.environ)
        env.update({
            "ANSIBLE_COLLECTIONS_PATH": str(self.collections),
            "ANSIBLE_LOCAL_TEMP": str(self.folder / "ansible-tmp"),
            "ANSIBLE_HOME": str(self.folder / "ansible-home"),
            "ANSIBLE_NOCOLOR": "1",
            "ANSIBLE_FORCE_COLOR": "0",
            "ANSIBLE_HOST_KEY_CHECKING": "0",
            "ANSIBLE_RETRY_FILES_ENABLED": "0",
            # Only ansible-core and this collection: not the collections a machine may carry
            # beside it on Python's path (Debian's ansible package).
            "ANSIBLE_COLLECTIONS_SCAN_SYS_PATH": "0",
        })
        return env

    def run(self, command: list[str], check: bool = True, cwd: Path | None = None
            ) -> subprocess.CompletedProcess:
        done = subprocess.run(command, env=self.environment(), capture_output=True, text=True,
                              cwd=cwd or self.folder)
        if check and done.returncode != 0:
            raise AssertionError(f"{command[0]} ended with {done.returncode}:\n{done.stdout}\n"
                                 f"{done.stderr}")
        return done

    def inventory(self, passwords: dict[str, str] | None = None) -> Path:
        """The inventory of every camera, pinned by fingerprint or trusting its certificate
        (every other camera), with its password unless passwords gives another."""
        hosts = {}
        for index, (name, camera) in enumerate(self.cameras.items()):
            host = {"camera_url": camera.url,
                    "camera_password": (passwords or {}).get(name, camera.password)}
            if index % 2 == 0:
                host["camera_fingerprint"] = camera.fingerprint
            else:
                host["camera_ca"] = camera.certificate
            hosts[name] = host
        path = self.folder / "inventory.json"
        path.write_text(json.dumps({"cameras": {"hosts": hosts}}, indent=1))
        return path

    def playbook(self, name: str, tasks: list[dict]) -> Path:
        """A play of the tasks over every camera; each task is given the camera's connection
        options but those it sets to None. The play names no connection: the collection's work
        runs on the control node all the same, and a task that reached for the inventory's
        hosts (cam01...) would fail."""
        connection = {
            "url": "{{ camera_url }}", "password": "{{ camera_password }}",
            "fingerprint": "{{ camera_fingerprint | default(omit) }}",
            "ca_path": "{{ camera_ca | default(omit) }}",
        }
        for task in tasks:
            for module, options in task.items():
                if module.startswith("sensorcgi.camera."):
                    merged = {**connection, **options}
                    task[module] = {k: v for k, v in merged.items() if v is not None}
        play = [{"name": name, "hosts": "cameras", "gather_facts": False, "tasks": tasks}]
        path = self.folder / f"{name}.yml"
        path.write_text(json.dumps(play, indent=1))
        return path

    def play(self, playbook: Path, *options: str, passwords: dict[str, str] | None = None,
             forks: int | None = None) -> Played:
        """ansible-playbook with forks equal to the cameras, run through ansible-runner: its job
        events carry every task's result per host, whatever stdout callback the machine has."""
        self._runs += 1
        private = self.folder / "runs" / str(self._runs)
        private.mkdir(parents=True)
        runner = ansible_runner.run(
            private_data_dir=str(private), playbook=str(playbook),
            inventory=str(self.inventory(passwords)), envvars=self.environment(),
            forks=forks or len(self.cameras), cmdline=" ".join(shlex.quote(o) for o in options),
            quiet=True, suppress_env_files=True)
        output = runner.stdout.read().replace("\r\n", "\n")
        return Played(runner.rc, output, list(runner.events))

    def close(self) -> None:
        with ThreadPoolExecutor(max_workers=max(1, len(self.cameras))) as pool:
            list(pool.map(FleetCamera.close, self.cameras.values()))
        shutil.rmtree(self.folder, ignore_errors=True)


@dataclass
class Played:
    """A run of ansible-playbook: its exit status, its text output (the default callback's) and
    ansible-runner's job events."""

    returncode: int
    stdout: str
    events: list[dict] = field(repr=False)

    @property
    def stderr(self) -> str:
        # ansible-runner runs ansible-playbook on a terminal, which carries both.
        return ""


# The job events of a task's end on one host, and what its result says then (the events' results
# leave out what the event's name says).
ENDINGS = {"runner_on_ok": {}, "runner_on_failed": {"failed": True},
           "runner_on_unreachable": {"unreachable": True}, "runner_on_skipped": {"skipped": True}}


def task_results(done: Played) -> list[dict[str, dict]]:
    """For each task of the run, in order, host name to its result."""
    tasks: dict[str, dict[str, dict]] = {}
    for event in done.events:
        data = event.get("event_data", {})
        if event["event"] == "playbook_on_task_start":
            tasks.setdefault(data["task_uuid"], {})
        elif event["event"] in ENDINGS:
            result = {**data.get("res", {}), **ENDINGS[event["event"]]}
            tasks.setdefault(data["task_uuid"], {})[data["host"]] = result
    if not tasks:
        raise AssertionError(f"ansible-playbook ran no task:\n{done.stdout}")
    return list(tasks.values())
