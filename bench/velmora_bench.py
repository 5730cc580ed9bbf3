"""What the bench scripts share: the build, the miner and its environment, the pools they run
the miner against, free ports and the miner's memory figures."""

import os
import shutil
import signal
import socket
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WALLET = "0x00000000000000000000000000000000000000a1"


def add_build_options(parser):
    """--build-dir and --no-build, as every bench script takes them."""
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build")
    parser.add_argument("--no-build", action="store_true")


def fail(script, text):
    """Ends the script with one line saying what is wrong, instead of a traceback."""
    print(f"{script}: {text}", file=sys.stderr)
    sys.exit(1)


def build_environment():
    """The environment of scripts/test for a build: nvcc on the path and the shared compiler
    cache usable from any clone."""
    env = dict(os.environ)
    env["PATH"] = env.get("PATH", "") + ":/usr/local/cuda/bin"
    env.setdefault("CCACHE_BASEDIR", str(ROOT))
    env.setdefault("CCACHE_NOHASHDIR", "1")
    return env


def build(args, targets):
    """The resolved build folder, with `targets` built in it unless --no-build. A missing
    folder is configured first, as scripts/demo does, so a fresh clone needs no other step."""
    script = Path(sys.argv[0]).name
    build_dir = args.build_dir.resolve()
    if args.no_build:
        if not (build_dir / "CMakeCache.txt").exists():
            fail(script, f"{build_dir} is no build folder; leave out --no-build to build it")
        return build_dir
    env = build_environment()
    for tool in ("cmake", "ninja"):
        if shutil.which(tool, path=env["PATH"]) is None:
            fail(script, f"{tool} is missing; scripts/setup installs it")
    steps = []
    if not (build_dir / "CMakeCache.txt").exists():
        steps.append(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja"])
    steps.append(["cmake", "--build", str(build_dir), "-j2", "--target", *targets])
    for step in steps:
        done = subprocess.run(step, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stderr[-4000:])
            fail(script, f"the build failed: {' '.join(step)}")
    return build_dir


def miner_binary(build_dir):
    return build_dir / "ulminer-tamberline" / "ulminer-tamberline"


def miner_env(build_dir, gpus, driver="cpu-driver"):
    """This environment without inherited stand-in settings or library path, with `gpus`
    stand-in GPUs and the stand-in driver of the build folder `driver` (None: no driver)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VELMORA_STANDIN_") and k != "LD_LIBRARY_PATH"}
    env["VELMORA_STANDIN_DEVICES"] = str(gpus)
    if driver:
        env["LD_LIBRARY_PATH"] = str(build_dir / driver)
    return env


def free_port():
    """A loopback port nobody listens on (closed again before it is returned)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory_kib(pid):
    """The process's VmRSS and VmHWM in KiB, or None once it is gone."""
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    fields[key] = int(value.split()[0])
    except OSError:
        return None
    return fields if len(fields) == 2 else None


def terminate(process, timeout=10):
    """Ends `process` with SIGTERM (SIGKILL after `timeout` seconds); what it wrote, as
    communicate() returns it."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        return process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.communicate()


class ScenarioPool:
    """One velmora-scenario-pool process; its url (and CA file) from its first lines."""

    def __init__(self, build_dir, scenario, *args, port=0):
        self.process = subprocess.Popen(
            [str(build_dir / "bench" / "velmora-scenario-pool"), "--scenario", scenario,
             "--port", str(port), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.url = None
        self.cafile = None
        for _ in range(2 if scenario == "tls-mismatch" else 1):
            line = self.process.stdout.readline().split()
            if len(line) != 2:
                _, err = terminate(self.process)
                raise RuntimeError(f"scenario pool {scenario} did not start: {err}")
            if line[0] == "url":
                self.url = line[1]
            elif line[0] == "cafile":
                self.cafile = line[1]

    def stop(self, timeout=10):
        """Ends the pool; its "stat NAME VALUE" lines as a dict, and its standard error."""
        out, err = terminate(self.process, timeout)
        stats = {}
        for line in (out or "").splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[0] == "stat":
                stats[fields[1]] = int(fields[2])
        return stats, err or ""
