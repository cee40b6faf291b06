"""The stand-in installer's sub-commands.

It finds the prefix folder by the launcher's own rules, builds the game's "app" folder in a staging
folder of its own under the prefix and swaps it in only when everything is in place, and starts every
program with an argument list (never through a shell). The "app" folder holds what the game's first start
needs besides the game: the shader tools that make its shaders.pak. "launch" starts the demo game the way
a player plays it (its pad-play scene, held) unless the environment names a demo scene.

Test switches (never read by the launcher):
  ZQ6INSTALL_FAULT       crash | garbage | flood | hang | grandchild | exit:N | nobuild | warnings
  ZQ6INSTALL_NEW_VERSION the version "update" offers
  ZQ6INSTALL_DELAY_MS    a pause after every output line
  ZQ6INSTALL_LOG         a file that receives what the installer saw: argv, variables, pid, times
"""
import datetime
import fcntl
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

VERSION = "1.0.0"
XEX_MAGIC = b"XEX2"
# Kept from the installed "app" folder across a rebuild: the user's settings, guitar maps and logs.
KEPT_FILES = ("zq6.toml", "guitar_maps.ini")
KEPT_FOLDERS = ("logs",)
# The launcher's selectors, logged to show what reached the installer.
LOGGED_PREFIX = "ZQ6_"
# The helper of the "grandchild" switch: it outlives the installer and keeps the output pipe open.
HELPER = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(30)"
CRASH_AFTER_PROGRESS_LINES = 6
# Staging folders are named ".staging-<pid>-<random>" and locked while their installer runs.
STAGING_PREFIX = ".staging-"
# The shader tools' folder in "app", the first place zq6 looks for them beside itself.
SHADER_TOOLS = "shader-tools/native"
# What Play starts when the launcher's environment chooses no demo scene: the demo's played scene (its
# picture while the pads are read, until the right stick is clicked or the window closes), for an hour
# of frames, instead of the default run of checks that ends after a few seconds.
PLAYED_SCENE = "pad-play"
PLAYED_FRAMES = str(60 * 60 * 60)
FLOOD_LINE = b"flood: " + b"x" * 72 + b"\n"
# The game's flags that name a folder or a file, and the one that names several separated by ';'.
PATH_FLAGS = ("game_data_root", "user_data_root", "update_data_root", "cache_root", "metadata_root")
PATH_LIST_FLAGS = ("install_content",)


class Failure(Exception):
    """Ends the sub-command with one "error: " line and exit status 1."""


class Output:
    """Every line goes out at once, as bytes, so nothing waits in a buffer when the installer is ended."""

    def __init__(self):
        self.delay = int(os.environ.get("ZQ6INSTALL_DELAY_MS") or 0) / 1000.0
        self.progress_lines = 0
        self.fault = os.environ.get("ZQ6INSTALL_FAULT", "")

    def raw(self, data):
        while data:
            data = data[os.write(1, data):]

    def line(self, text):
        self.raw(os.fsencode(text) + b"\n")
        if self.delay:
            time.sleep(self.delay)

    def progress(self, percent, text):
        self.line(f"[{percent}%] {text}")
        self.progress_lines += 1
        if self.fault == "crash" and self.progress_lines == CRASH_AFTER_PROGRESS_LINES:
            crash()


def crash():
    signal.signal(signal.SIGSEGV, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGSEGV)


def prefix():
    """ZQ6_PREFIX, else the data home's "zq6-recomp": the launcher's rule, empty counting as unset."""
    value = os.environ.get("ZQ6_PREFIX")
    if value:
        return value
    data_home = os.environ.get("XDG_DATA_HOME") or (os.environ.get("HOME", "") + "/.local/share")
    return data_home + "/zq6-recomp"


def log(key, value):
    path = os.environ.get("ZQ6INSTALL_LOG")
    if not path:
        return
    entry = f"{os.getpid()} {key} {value}\n".encode("utf-8", "surrogateescape")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, entry)
    finally:
        os.close(fd)


def log_start():
    if not os.environ.get("ZQ6INSTALL_LOG"):
        return
    log("start", time.monotonic_ns())
    with open("/proc/self/cmdline", "rb") as cmdline:
        words = cmdline.read().split(b"\0")[:-1]
    log("argv", "\t".join(os.fsdecode(word) for word in words))
    for name in sorted(os.environ):
        if name.startswith(LOGGED_PREFIX):
            log("env", f"{name}={os.environ[name]}")
    for fd, name in ((0, "stdin"), (1, "stdout")):
        try:
            log(name, os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            log(name, "(closed)")


def siblings():
    """Other children of this installer's parent, running when asked (a replacement started first)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == os.getppid():
            found.append(name)
    return " ".join(sorted(found, key=int))


# The staging folder of the install under way, cleared when a signal ends the installer.
current_staging = None


def clear_current_staging():
    global current_staging
    if current_staging:
        shutil.rmtree(current_staging, ignore_errors=True)
        current_staging = None


def install_term_handler(ignore):
    """SIGTERM (the launcher's cancel, or its window closed), SIGHUP and SIGINT end the installer as
    the signal would, after clearing its staging folder; the "ignore" switch keeps it running."""
    def on_term(signum, frame):
        if signum == signal.SIGTERM:
            log("sigterm", time.monotonic_ns())
            if os.environ.get("ZQ6INSTALL_LOG"):
                log("siblings", siblings())
            if ignore:
                return
        clear_current_staging()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, on_term)


def staging_owner(name):
    """The process id in a staging folder's name, or 0 when it names none."""
    pid, dash, _ = name[len(STAGING_PREFIX):].partition("-")
    return int(pid) if dash and pid.isdigit() and 0 < int(pid) < 2**31 else 0


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # there, but another user's
    return True


def remove_stale_staging(home):
    """Staging folders left by installers that ended without clearing them (a crash or a kill): those
    whose process is gone and that no installer holds locked. A running install's folder stays."""
    try:
        names = os.listdir(home)
    except OSError:
        return
    for name in names:
        if not name.startswith(STAGING_PREFIX):
            continue
        owner = staging_owner(name)
        if owner and owner != os.getpid() and process_alive(owner):
            continue
        path = os.path.join(home, name)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(path, ignore_errors=True)
        except OSError:
            pass
        finally:
            os.close(fd)


# The "garbage" switch: what a careless installer may write before it does its work.
GARBAGE = [
    b"cr only one\rcr only two\r",
    b"crlf line\r\n",
    b"nul \0 inside\n",
    b"not utf-8 \xff\xfe\xc3(\n",
    b"L" * (4 * 1024 * 1024) + b"\n",
    b"[-5%] x\n",
    b"[4294967296%] x\n",
    b"[99999999999999999999%] x\n",
    b"[42%]\n",
]


def apply_fault(out):
    fault = out.fault
    if fault == "garbage":
        for chunk in GARBAGE:
            out.raw(chunk)
    elif fault == "flood":
        block = FLOOD_LINE * 64
        while True:
            out.raw(block)
    elif fault == "hang":
        install_term_handler(ignore=True)
        out.progress(1, "Looking for the game")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            time.sleep(1)
        sys.exit(0)
    elif fault == "grandchild":
        helper = subprocess.Popen([sys.executable, "-c", HELPER], stdin=subprocess.DEVNULL, close_fds=True)
        log("helper", helper.pid)
    elif fault.startswith("exit:"):
        out.progress(1, "Looking for the game")
        sys.exit(int(fault[len("exit:"):]))
    elif fault == "nobuild":
        # Success without a build: no install record is written.
        out.progress(100, "Done")
        sys.exit(0)
    elif fault == "warnings":
        for n in range(1, 4):
            out.line(f"WARNING {n}: " + "WIDE MW " * 12)
        out.line("ERROR: THE GAME MODULE DID NOT LINK: " + "MW " * 16)
        sys.exit(1)


# install

def built_parts():
    """What this installer places into "app" (made by the build): the program, its runtime library and the
    game module, and the shader tools the game's first start makes shaders.pak with, where zq6 looks for
    them beside itself: the pipeline in shader-tools/native/tools and its translator below the tools' parent
    folder."""
    try:
        from zq6install import built
    except ImportError:
        raise Failure("this installer has no built program to place (zq6install/built.py is missing)")
    return [(built.ZQ6, "zq6"), (built.REXRUNTIME, "librexruntime.so"), (built.GAME_MODULE, "libzq6game.so"),
            (built.SHADER_PIPELINE, SHADER_TOOLS + "/tools/shader_pipeline.py"),
            (built.SHADER_TRANSLATOR, SHADER_TOOLS + "/third_party/build/xenosrecomp/XenosRecomp/XenosRecomp")]


def scan_folder(root):
    """Every regular file under root as (relative path, path), sorted; a link or special file fails."""
    files = []

    def walk(folder, relative):
        with os.scandir(folder) as entries:
            for entry in sorted(entries, key=lambda e: e.name):
                rel = f"{relative}/{entry.name}" if relative else entry.name
                if entry.is_symlink():
                    raise Failure(f"the game copy holds a link: {entry.path}")
                if entry.is_dir(follow_symlinks=False):
                    walk(entry.path, rel)
                elif entry.is_file(follow_symlinks=False):
                    files.append((rel, entry.path))
                else:
                    raise Failure(f"the game copy holds a special file: {entry.path}")

    walk(root, "")
    return files


def extract_disc(image, into):
    """The stand-in's disc format is a tar archive; every member is checked before any is written."""
    try:
        archive = tarfile.open(image, "r:*")
    except (tarfile.TarError, OSError) as error:
        raise Failure(f"not a disc image: {image}: {error}")
    with archive:
        try:
            members = archive.getmembers()
        except tarfile.TarError as error:
            raise Failure(f"damaged disc image: {image}: {error}")
        for member in members:
            name = member.name
            if name.startswith("/") or ".." in name.split("/"):
                raise Failure(f"the disc image holds an entry outside the game: {name}")
            if member.issym() or member.islnk():
                raise Failure(f"the disc image holds a link: {name}")
            if not (member.isfile() or member.isdir()):
                raise Failure(f"the disc image holds a special file: {name}")
        os.makedirs(into)
        for member in members:
            parts = [part for part in member.name.split("/") if part not in ("", ".")]
            if not parts:
                continue
            target = os.path.join(into, *parts)
            if member.isdir():
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with archive.extractfile(member) as source, open(target, "xb") as sink:
                shutil.copyfileobj(source, sink)


def find_xex(folder):
    for name in sorted(os.listdir(folder)):
        if name.lower() == "default.xex":
            return os.path.join(folder, name)
    raise Failure(f"no default.xex in the game copy: {folder}")


def write_durably(path, data):
    with open(path, "xb") as sink:
        sink.write(data)
        sink.flush()
        os.fsync(sink.fileno())


def install(out, args):
    rebuild = "--rebuild" in args
    words = [arg for arg in args if arg != "--rebuild"]
    if len(words) != 1:
        raise Failure("usage: install <game folder, default.xex or disc image> [--rebuild]")
    copy = words[0]
    home = prefix()

    out.progress(0, "Looking for the game")
    if not os.path.lexists(copy):
        raise Failure(f"game folder not found: {copy}")
    parts = built_parts()
    os.makedirs(home, exist_ok=True)
    remove_stale_staging(home)
    global current_staging
    staging = tempfile.mkdtemp(prefix=f"{STAGING_PREFIX}{os.getpid()}-", dir=home)
    lock = os.open(staging, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(lock, fcntl.LOCK_EX)
    current_staging = staging
    try:
        record = build_app(out, copy, staging, parts)
        swap_in(home, staging, record)
    finally:
        # A crash leaves the staging folder behind, for the next install to clear; every other end clears it.
        clear_current_staging()
        os.close(lock)
    out.progress(100, "Done: the game was " + ("rebuilt" if rebuild else "built"))


def build_app(out, copy, staging, parts):
    """The new "app" folder inside staging, and the text of its install record."""
    if os.path.isdir(copy):
        game_folder = copy
        game_dir = os.path.abspath(copy)
    elif os.path.basename(copy).lower() == "default.xex":
        game_folder = os.path.dirname(copy) or "."
        game_dir = os.path.abspath(game_folder)
    elif copy.lower().endswith(".iso") and os.path.isfile(copy):
        game_folder = os.path.join(staging, "disc")
        extract_disc(copy, game_folder)
        game_dir = os.path.abspath(copy)  # a rebuild reads the image again
    else:
        raise Failure(f"not a game copy (a game folder, its default.xex or a disc image): {copy}")
    files = scan_folder(game_folder)

    out.progress(10, "Checking the game executable")
    xex = find_xex(game_folder)
    with open(xex, "rb") as image:
        data = image.read()
    if data[:4] != XEX_MAGIC:
        raise Failure(f"not a game executable (no XEX2 magic): {xex}")
    sha1 = hashlib.sha1(data).hexdigest()

    out.progress(20, "Recompiling the game")
    app = os.path.join(staging, "app")
    os.makedirs(os.path.join(app, "game"))
    out.progress(25, "Preparing the build")
    placed = [(source, os.path.join(app, *name.split("/"))) for source, name in parts]
    placed += [(source, os.path.join(app, "game", rel)) for rel, source in files]
    for index, (source, target) in enumerate(placed, start=1):
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        shutil.copymode(source, target)
        out.progress(25 + 70 * index // len(placed), f"Compiling {index}/{len(placed)}")

    record = {
        "version": VERSION,
        "xex_sha1": sha1,
        "installed": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "game_dir": game_dir,
    }
    return (json.dumps(record, indent=2, ensure_ascii=False) + "\n").encode("utf-8", "surrogateescape")


def swap_in(home, staging, record):
    app = os.path.join(home, "app")
    new_app = os.path.join(staging, "app")
    for name in KEPT_FILES:
        kept = os.path.join(app, name)
        if os.path.isfile(kept):
            shutil.copy2(kept, os.path.join(new_app, name))
    record_temp = os.path.join(staging, "install.json")
    write_durably(record_temp, record)

    if os.path.lexists(app):
        old_app = os.path.join(staging, "old-app")
        os.rename(app, old_app)
        os.rename(new_app, app)
        for name in KEPT_FOLDERS:
            if os.path.isdir(os.path.join(old_app, name)):
                os.rename(os.path.join(old_app, name), os.path.join(app, name))
    else:
        os.rename(new_app, app)
    os.rename(record_temp, os.path.join(home, "install.json"))
    directory = os.open(home, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


# update, report, launch

def update(out, args):
    if args == ["--apply"]:
        out.progress(0, "Looking for the update")
        out.progress(40, "Preparing the update")
        out.progress(80, "Preparing the update: nothing to install in this build")
        out.progress(100, "Done")
        return
    if args:
        raise Failure("usage: update [--apply]")
    new_version = os.environ.get("ZQ6INSTALL_NEW_VERSION")
    if new_version:
        out.line(f"Velmora {new_version} is available (you have {VERSION})")
    else:
        out.line(f"Velmora {VERSION} is up to date")


def report(out, args):
    if args:
        raise Failure("usage: report")
    home = prefix()
    folder = os.path.join(home, "reports")
    os.makedirs(folder, exist_ok=True)
    name = "zq6-report-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S-%f") + ".zip"
    target = os.path.abspath(os.path.join(folder, name))
    fd, temp = tempfile.mkstemp(prefix=".report-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as sink:
            with zipfile.ZipFile(sink, "w", zipfile.ZIP_DEFLATED) as archive:
                record = os.path.join(home, "install.json")
                if os.path.isfile(record) and not os.path.islink(record):
                    archive.write(record, "install.json")
                logs = os.path.join(home, "app", "logs")
                if os.path.isdir(logs) and not os.path.islink(logs):
                    for rel, path in scan_regular_files(logs):
                        archive.write(path, "logs/" + rel)
            sink.flush()
            os.fsync(sink.fileno())
        os.rename(temp, target)
    except BaseException:
        if os.path.lexists(temp):
            os.unlink(temp)
        raise
    out.line(f"Report saved to {target}")


def scan_regular_files(root):
    """Regular files under root; links and special files are left out of a report."""
    found = []
    for folder, folders, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append((os.path.relpath(path, root), path))
    return sorted(found)


def from_here(path):
    """A relative path as seen from the current folder, made absolute; an absolute one as it is."""
    return os.path.join(os.getcwd(), path) if path and not os.path.isabs(path) else path


def path_arg(arg):
    """The game's argument with the folder or file it names made absolute, so that it still names it once
    the game runs in its own folder; any other argument as it is."""
    name, equals, value = arg.partition("=")
    if not equals or not name.startswith("--"):
        return arg
    if name[2:] in PATH_FLAGS:
        return name + "=" + from_here(value)
    if name[2:] in PATH_LIST_FLAGS:
        return name + "=" + ";".join(from_here(part) for part in value.split(";"))
    return arg


def launch(out, args):
    # Absolute before the game's own folder becomes the current one: the prefix may be given relatively,
    # and so may the paths among the launcher's extra words.
    home = from_here(prefix())
    app = os.path.join(home, "app")
    program = os.path.join(app, "zq6")
    if not (os.path.isfile(program) and os.access(program, os.X_OK)):
        raise Failure(f"the game is not built: {program}")
    args = [path_arg(arg) for arg in args]
    # A scene or frame count the launcher's environment names, even empty (the demo's default run), stays.
    if "ZQ6_DEMO_SCENE" not in os.environ:
        os.environ["ZQ6_DEMO_SCENE"] = PLAYED_SCENE
        os.environ.setdefault("ZQ6_DEMO_FRAMES", PLAYED_FRAMES)
    # The game runs in its own folder, as an installed game is started: what it writes into "logs" of the
    # current folder (its problem reports, its slowdown log) lands beside its output log in app/logs, and
    # its report finds the install record in the folder above.
    os.chdir(app)
    # The game takes this process over: its end and exit status are the game's.
    os.execv(program, [program, "--game_data_root=" + os.path.join(app, "game")] + args)


def one_line(text):
    """A failure is one line, whatever a path or a library's message holds."""
    return " ".join(text.splitlines())


COMMANDS = {"install": install, "update": update, "report": report, "launch": launch}


def main(argv):
    install_term_handler(ignore=False)
    log_start()
    out = Output()
    if not argv or argv[0] not in COMMANDS:
        out.line("error: usage: zq6install install|update|report|launch ...")
        return 2
    try:
        apply_fault(out)
        COMMANDS[argv[0]](out, argv[1:])
    except Failure as failure:
        out.line(one_line(f"error: {failure}"))
        return 1
    except OSError as error:
        where = f": {error.filename}" if error.filename else ""
        out.line(one_line(f"error: {error.strerror or error}{where}"))
        return 1
    if out.fault == "crash":
        crash()
    return 0
