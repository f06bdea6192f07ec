#!/usr/bin/env python3
"""Runs a command so that nothing it starts outlives it: confine.py LABEL -- COMMAND...

The command runs under an init of ours, the first process of a PID namespace of its own, in a mount namespace, a
cgroup (as root) and a temporary folder of its own, which it sees as /tmp, and a /dev/shm of its own where there is
one. Once the command ends, or this process is signalled or killed, the init ends and the kernel kills every process
left in the namespace, down to a booted box's: no daemon a suite started outlives it, and none holds ctest's output
pipe. Mounts, and /dev/shm with them, go with the mount namespace; network namespaces, bridges and veths with the
processes that hold them. The folder and cgroup are removed once the namespace is gone; those of a confine killed
outright are removed by the next one started in the same place, as it finds their lock free.

SIGINT, SIGTERM and SIGHUP end the command at once, the same way: this prints one line saying so and exits with
128 plus the signal's number. Nested, an inner confine makes its folder and cgroup inside the outer one's, so the
outer one removes whatever an inner one killed outright left.
"""
import ctypes
import fcntl
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_BIND, MS_REC, MS_PRIVATE = 2, 4, 8, 4096, 16384, 1 << 18
PR_SET_PDEATHSIG = 1
ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
PREFIX = "confine."
LOCK, CGROUPS, LABEL = "lock", "cgroups", "label"
# How long removing an emptied cgroup may take: the kernel releases the last tasks' hold on it a moment later.
CGROUP_RELEASE = 10

libc = ctypes.CDLL(None, use_errno=True)


def _check(result: int, what: str) -> None:
    if result != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"{what}: {os.strerror(e)}")


def die_with_parent(sig: int) -> None:
    """The kernel sends `sig` to this process once its parent ends."""
    _check(libc.prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0), "prctl(PR_SET_PDEATHSIG)")


def own_cgroups() -> list[pathlib.Path]:
    """This process's cgroup in each hierarchy that systemd-nspawn places a container in: the unified one and, on
    a hybrid host, systemd's named v1 one. Each hierarchy's first mount is the machine's own: on a hybrid host a
    starting systemd-nspawn mounts the unified one for a moment under /tmp too."""
    mounts = {}
    for line in pathlib.Path("/proc/self/mountinfo").read_text().splitlines():
        fields, _, fs = line.partition(" - ")
        fstype, _, options = fs.split()[:3]
        if fstype == "cgroup2":
            mounts.setdefault("0", fields.split()[4])
        elif fstype == "cgroup" and "name=systemd" in options.split(","):
            mounts.setdefault("name=systemd", fields.split()[4])
    roots = []
    for line in pathlib.Path("/proc/self/cgroup").read_text().splitlines():
        number, controllers, path = line.split(":", 2)
        mount = mounts.get("0" if number == "0" else controllers)
        if mount:
            roots.append(pathlib.Path(mount) / path.lstrip("/"))
    return roots


def cgroup_members(group: pathlib.Path):
    """A cgroup and each group under it, with the pids it holds now."""
    for folder, _, _ in os.walk(group):
        try:
            pids = (pathlib.Path(folder) / "cgroup.procs").read_text().split()
        except OSError:
            continue
        yield pathlib.Path(folder), [int(pid) for pid in pids]


def cgroup_pids(group: pathlib.Path) -> list[int]:
    """The processes in a cgroup and the groups under it."""
    return [pid for _, pids in cgroup_members(group) for pid in pids]


def remove_cgroup(group: pathlib.Path, kill: bool = True, within: float = CGROUP_RELEASE) -> bool:
    """Removes a cgroup, innermost groups first, once it empties, killing whatever is still in it unless told not
    to; whether it was gone within `within` seconds."""
    deadline = time.monotonic() + within
    while group.exists():
        for pid in cgroup_pids(group) if kill else ():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for folder, _, _ in sorted(os.walk(group), key=lambda w: -len(w[0])):
            try:
                os.rmdir(folder)
            except OSError:
                pass
        if group.exists():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
    return True


def remove_folder(folder: pathlib.Path) -> None:
    """Removes a folder of ours, never crossing into a file system mounted inside it. In-process: once our PID
    namespace's init has ended, the kernel lets us fork no more."""
    try:
        device = os.lstat(folder).st_dev
    except FileNotFoundError:
        return

    def empty(path):
        with os.scandir(path) as entries:
            for entry in entries:
                try:
                    if not entry.is_dir(follow_symlinks=False):
                        os.unlink(entry.path)
                    elif entry.stat(follow_symlinks=False).st_dev == device:
                        empty(entry.path)
                        os.rmdir(entry.path)
                except OSError as e:
                    print(f"confine: cannot remove {entry.path}: {e}", file=sys.stderr)

    empty(folder)
    try:
        os.rmdir(folder)
    except OSError as e:
        print(f"confine: cannot remove {folder}: {e}", file=sys.stderr)


def remove(folder: pathlib.Path) -> None:
    """Removes a confine's folder and the cgroups it names."""
    try:
        groups = (folder / CGROUPS).read_text().split("\n")
    except OSError:
        groups = []
    for group in filter(None, groups):
        if not pathlib.Path(group).is_relative_to("/sys/fs/cgroup"):
            continue
        if not remove_cgroup(pathlib.Path(group)):
            print(f"confine: cgroup {group} is still in use", file=sys.stderr)
    remove_folder(folder)


def sweep(base: pathlib.Path) -> None:
    """Removes what confines killed outright left in `base`, naming each in one line. A folder counts once its
    cgroups are written (its lock was taken before) and its lock is free (its confine and init are gone)."""
    for folder in sorted(base.glob(PREFIX + "*")):
        try:
            if any(path.is_symlink() or path.stat().st_uid != os.geteuid() for path in (folder, folder / CGROUPS)):
                continue
            fd = os.open(folder / LOCK, os.O_RDWR | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            continue
        finally:
            os.close(fd)
        try:
            label = (folder / LABEL).read_text()
        except OSError:
            label = "a run"
        print(f"confine: removing {folder}, left by {label}, which was killed", file=sys.stderr, flush=True)
        remove(folder)


def make_cgroups(name: str) -> list[pathlib.Path]:
    """A cgroup of our own in each hierarchy, where we may make one (as root)."""
    if os.geteuid() != 0:
        return []
    made = []
    for root in own_cgroups():
        group = root / name
        try:
            group.mkdir()
        except OSError as e:
            print(f"confine: no cgroup of its own in {root}: {e}", file=sys.stderr)
            continue
        made.append(group)
    return made


def unshare_pid() -> None:
    """Our next child starts a PID namespace; as a user, inside a user namespace that maps only our ids."""
    if os.geteuid() == 0:
        _check(libc.unshare(CLONE_NEWPID), "unshare(CLONE_NEWPID)")
        return
    uid, gid = os.geteuid(), os.getegid()
    _check(libc.unshare(CLONE_NEWUSER | CLONE_NEWPID), "unshare(CLONE_NEWUSER | CLONE_NEWPID)")
    pathlib.Path("/proc/self/setgroups").write_text("deny")
    pathlib.Path("/proc/self/uid_map").write_text(f"{uid} {uid} 1")
    pathlib.Path("/proc/self/gid_map").write_text(f"{gid} {gid} 1")


def exit_code(status: int) -> int:
    """A wait status as a shell gives it: the exit status, or 128 plus the signal that ended the process."""
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else 128 + os.WTERMSIG(status)


def init(command: list[str], folder: pathlib.Path, go: int) -> None:
    """The namespace's first process: starts the command once the parent has placed us, reaps every orphan, and
    ends with the command, which ends everything else in the namespace."""
    die_with_parent(signal.SIGKILL)
    # The parent writes once it has put us in its cgroups; an end of file instead means it is gone.
    if os.read(go, 1) != b"g":
        os._exit(1)
    os.close(go)
    _check(libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    _check(libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    # The namespace's own view of /proc, so that a pid a suite is given names the process it started.
    _check(libc.mount(b"proc", b"/proc", b"proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, None), "mount proc")
    # Our folder as the namespace's /tmp, not as TMPDIR, which would follow a suite into a chroot or box where no
    # such path is; the paths under it stay as short as a plain /tmp's, as sockets need.
    _check(libc.mount(str(folder).encode(), b"/tmp", None, MS_BIND, None), "mount --bind FOLDER /tmp")
    os.environ.pop("TMPDIR", None)
    # A /dev/shm of its own too: pids repeat across namespaces, and so do the names built from them there (faketime
    # names its semaphores so); it goes with the namespace, with whatever a killed process left in it.
    if os.path.isdir("/dev/shm"):
        _check(libc.mount(b"tmpfs", b"/dev/shm", b"tmpfs", MS_NOSUID | MS_NODEV, b"mode=1777"), "mount tmpfs /dev/shm")
    # The parent decides how a signal ends the run; the command gets the dispositions a fresh process has.
    for sig in ENDING:
        signal.signal(sig, signal.SIG_IGN)
    child = os.fork()
    if child == 0:
        for sig in (*ENDING, signal.SIGPIPE, signal.SIGQUIT):
            signal.signal(sig, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        try:
            os.execvp(command[0], command)
        except OSError as e:
            print(f"confine: cannot run {command[0]}: {e}", file=sys.stderr)
            os._exit(127)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])
    while True:
        pid, status = os.wait()
        if pid == child:
            os._exit(exit_code(status))


def main() -> int:
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        print(__doc__.split("\n")[0], file=sys.stderr)
        return 2
    label, command = sys.argv[1], sys.argv[3:]
    # Tied to whatever started us (ctest, scripts/test): its end ends us, cleanly.
    parent = os.getppid()
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING)
    die_with_parent(signal.SIGTERM)
    if os.getppid() != parent:
        return 128 + signal.SIGTERM
    base = pathlib.Path(tempfile.gettempdir())
    sweep(base)
    folder = pathlib.Path(tempfile.mkdtemp(prefix=PREFIX, dir=base))
    lock = os.open(folder / LOCK, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX)
    (folder / LABEL).write_text(label)
    groups = make_cgroups(folder.name)
    (folder / CGROUPS).write_text("".join(f"{g}\n" for g in groups))
    # Open to all, as the /tmp it stands for is (a suite runs builds as nobody), once our own files are made.
    folder.chmod(0o1777)
    try:
        unshare_pid()
    except OSError as e:
        # Without namespaces (a build chroot that forbids them) the command still runs, its processes untied.
        print(f"confine: {e}; {label}'s processes are not tied to it", file=sys.stderr, flush=True)
        remove(folder)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING)
        return subprocess.call(command)
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(write_end)
        try:
            init(command, folder, read_end)
        except OSError as e:
            print(f"confine: {e}", file=sys.stderr, flush=True)
        finally:
            os._exit(1)
    os.close(read_end)
    for group in groups:
        try:
            (group / "cgroup.procs").write_text(str(child))
        except OSError as e:
            print(f"confine: cannot join {group}: {e}", file=sys.stderr)
    os.write(write_end, b"g")
    os.close(write_end)

    ended_by = []

    def end(sig, _frame):
        ended_by.append(sig)
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass

    for sig in ENDING:
        signal.signal(sig, end)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING)
    _, status = os.waitpid(child, 0)
    # Every process of the namespace has ended by now: the kernel reaps them all before their init.
    for sig in ENDING:
        signal.signal(sig, signal.SIG_IGN)
    remove(folder)
    os.close(lock)
    if ended_by:
        name = signal.Signals(ended_by[0]).name
        try:
            print(f"{label}: interrupted by {name}; every process it started has ended, and what they left is "
                  f"removed", file=sys.stderr, flush=True)
        except OSError:
            pass  # whoever read our output is gone
        return 128 + ended_by[0]
    return exit_code(status)


if __name__ == "__main__":
    sys.exit(main())
