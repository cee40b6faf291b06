#!/usr/bin/env python3
"""Stand-in shader pipeline: makes shaders.pak from a game's gen/ folder.

  shader_pipeline.py --gen-dir <game>/gen --out <work> [--stages extract,xex,recompile,validate,cache]
                     [--pe <executable image>] [--no-build]

The gen/ folder holds the game's D3D shader containers as <name>.fxc. This stand-in does not translate
Xenos microcode: the translation of each container is the hand-written GLSL file of the same name,
<name>.glsl, compiled with glslangValidator and checked with spirv-val (Vulkan 1.3); what the translation
tells of the shader besides its code (the pack entry's flags word and dependent vertex-fetch mask) is in
<name>.entry when there is any: lines "flags <value>" and "dependent_mask <value>" (both 0 without it).
The pack goes to
<work>/cache/shaders.pak with index.tsv (key, stage, name, SPIR-V size) beside it.

Each stage prints "STAGE <name>" as it begins, in the asked order:
  extract    read and check the containers; each one's key is the XXH3-64 (seed 0) of its bytes
  xex        look at the executable image given with --pe (none of the stand-in's shaders live there)
  recompile  compile each container's GLSL to SPIR-V
  validate   check every module with spirv-val (the cache stage checks any module not checked yet)
  cache      write the pack: keys sorted and unique, the blob's CRC-32
Exit status 0 on success; otherwise a line beginning "ERROR", status 1, and no shaders.pak (nor a
half-written one) in <work>/cache. --no-build is accepted for the real pipeline's sake: there is no
translator to build.

The executable image given with --pe is searched for shader containers too (the magic bytes 10 2A 11,
a total size the image holds, zeros at +28..+35). A container found there whose key a gen/ container
already has is the same shader; any other is translated from gen/<KEY>.glsl (the key in upper-case hex),
or left out with a line saying so when there is no such file.

Started by zq6 (ZQ6_PARENT_PID names the host), the pipeline ends by itself, with status 4, once that
process is gone: the host ends at once when its window closes, and this process leads a group of its
own that nothing else would stop.

Test modes, chosen by ZQ6PIPELINE_MODE (a comma-separated list; the variable has no underscore after
"ZQ6" so that it never looks like one of the host's own):
  fail          an "ERROR ..." line, status 3, no pack
  nopak         status 0 without a pack
  kill          ends itself with SIGKILL
  unknown-stage announces "STAGE mystery" first, then runs as asked
  slow[=s]      each stage takes s seconds more (2 when not given), for a progress window to be seen
  hold=<file>   the first stage, once announced, waits until <file> exists (a test makes it once it has
                seen the progress window at work, however long the window takes to show); an ERROR line
                and status 1 when it has not appeared after an hour
  badcrc        the pack's header holds a wrong CRC-32 of the blob
  longline      writes 1 MiB without a line break first (then one break)
  report        reports what it was started with: "VIEW parent=<ZQ6_PARENT_PID or -> pid=<n> pgid=<n>
                LD_PRELOAD=<value or -> LD_LIBRARY_PATH=<value or ->"
"""
import argparse
import concurrent.futures
import ctypes
import os
import pathlib
import signal
import struct
import subprocess
import sys
import threading
import time
import zlib

STAGES = ("extract", "xex", "recompile", "validate", "cache")
NEEDS = {"xex": (), "extract": (), "recompile": ("extract",), "validate": ("recompile",), "cache": ("recompile",)}
CONTAINER_MAGIC = bytes([0x10, 0x2A, 0x11])
CONTAINER_MIN = 36
PACK_MAGIC = b"ZQ6SHDR1"
PACK_VERSION = 2
HEADER = 32
ENTRY = 24
TARGET = ["--target-env", "vulkan1.3"]
PARENT_POLL_SECONDS = 0.25
PARENT_GONE_STATUS = 4
FAIL_MODE_STATUS = 3
LONG_LINE_BYTES = 1 << 20
HOLD_POLL_SECONDS = 0.05
HOLD_LIMIT_SECONDS = 3600


class PipelineError(Exception):
    pass


def say(line):
    print(line, flush=True)


def xxh3_64(data):
    try:
        lib = ctypes.CDLL("libxxhash.so.0")
    except OSError as e:
        raise PipelineError(f"cannot load libxxhash.so.0 (install xxhash): {e}")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(data, len(data))


class Shader:
    def __init__(self, name, container, vertex, flags=0, dependent_mask=0, key=None):
        self.name = name
        self.container = container
        self.vertex = vertex
        self.key = xxh3_64(container) if key is None else key
        self.flags = flags
        self.dependent_mask = dependent_mask
        self.spirv = None
        self.validated = False


def parse_entry(path):
    """(flags, dependent mask) from a <name>.entry file; (0, 0) when there is none."""
    try:
        text = path.read_text()
    except FileNotFoundError:
        return 0, 0
    except OSError as e:
        raise PipelineError(f"cannot read {path}: {e.strerror or e}")
    values = {"flags": 0, "dependent_mask": 0}
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        parts = line.split()
        try:
            if len(parts) != 2 or parts[0] not in values:
                raise ValueError
            values[parts[0]] = int(parts[1], 0)
        except ValueError:
            raise PipelineError(f"{path.name} line {number}: not 'flags <value>' or 'dependent_mask <value>'")
    if not 0 <= values["flags"] <= 0xFFFFFFFF or not 0 <= values["dependent_mask"] <= 0xFFFF:
        raise PipelineError(f"{path.name}: a value out of range")
    return values["flags"], values["dependent_mask"]


def parse_container(name, data):
    """The container's own bytes and whether it is a vertex shader; refuses what the host refuses."""
    if len(data) < CONTAINER_MIN or data[:3] != CONTAINER_MAGIC:
        raise PipelineError(f"{name}: not a shader container")
    data_offset, data_size = struct.unpack_from(">II", data, 4)
    total = data_offset + data_size
    if total < CONTAINER_MIN or total > len(data) or any(data[28:36]):
        raise PipelineError(f"{name}: not a shader container (total size {total}, file {len(data)} bytes)")
    return data[:total], bool(data[3] & 1)


def find_containers(image):
    """(offset, container bytes, vertex) of each shader container in an executable image, in order;
    the search goes on after each container's end."""
    found = []
    at = image.find(CONTAINER_MAGIC)
    while at >= 0:
        step = 1
        if at + CONTAINER_MIN <= len(image) and not any(image[at + 28:at + 36]):
            data_offset, data_size = struct.unpack_from(">II", image, at + 4)
            total = data_offset + data_size
            if CONTAINER_MIN <= total <= len(image) - at:
                found.append((at, image[at:at + total], bool(image[at + 3] & 1)))
                step = total
        at = image.find(CONTAINER_MAGIC, at + step)
    return found


def run_tool(argv, what):
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except OSError as e:
        raise PipelineError(f"{what}: cannot run {argv[0]}: {e}")
    if done.returncode != 0:
        detail = " | ".join(line for line in done.stdout.splitlines() if line.strip())
        raise PipelineError(f"{what} failed ({done.returncode}): {detail}")


class Pipeline:
    def __init__(self, args, modes):
        self.modes = modes
        self.gen = args.gen_dir
        self.out = args.out
        self.pe = args.pe
        self.cache = args.out / "cache"
        self.spirv_dir = args.out / "spirv"
        self.shaders = []
        self.done = set()

    def extract(self):
        try:
            files = sorted(p for p in self.gen.iterdir() if p.suffix == ".fxc")
        except OSError as e:
            raise PipelineError(f"cannot read the gen folder {self.gen}: {e.strerror or e}")
        for path in files:
            try:
                data = path.read_bytes()
            except OSError as e:
                raise PipelineError(f"cannot read {path}: {e.strerror or e}")
            container, vertex = parse_container(path.name, data)
            flags, mask = parse_entry(path.with_suffix(".entry"))
            self.shaders.append(Shader(path.stem, container, vertex, flags, mask))
        say(f"extract: {len(self.shaders)} shader containers in {self.gen}")

    def xex(self):
        if self.pe is None:
            say("xex: no executable image given (--pe): skipped")
            return
        try:
            size = self.pe.stat().st_size
            with self.pe.open("rb"):
                pass
        except OSError as e:
            raise PipelineError(f"cannot read the executable image {self.pe}: {e.strerror or e}")
        try:
            image = self.pe.read_bytes()
        except OSError as e:
            raise PipelineError(f"cannot read the executable image {self.pe}: {e.strerror or e}")
        known = {s.key for s in self.shaders}
        added = same = 0
        for offset, container, vertex in find_containers(image):
            key = xxh3_64(container)
            if key in known:
                same += 1
                continue
            known.add(key)
            name = f"{key:016X}"
            if not (self.gen / f"{name}.glsl").is_file():
                say(f"xex: the container at +0x{offset:X} ({name}) has no translation ({name}.glsl): left out")
                continue
            self.shaders.append(Shader(name, container, vertex, key=key))
            added += 1
        say(f"xex: {self.pe} ({size} bytes): {added} shader containers taken in, {same} already in gen/")

    def recompile(self):
        self.spirv_dir.mkdir(parents=True, exist_ok=True)
        for s in self.shaders:
            if not (self.gen / f"{s.name}.glsl").is_file():
                raise PipelineError(f"{s.name}.fxc has no translation ({s.name}.glsl is missing)")

        def compile_one(s):
            spv = self.spirv_dir / f"{s.name}.spv"
            run_tool(["glslangValidator", "-V", *TARGET, "-S", "vert" if s.vertex else "frag", "-o", str(spv),
                      str(self.gen / f"{s.name}.glsl")], f"compiling {s.name}.glsl")
            return spv.read_bytes()

        # The compiler starts slowly: the modules are compiled side by side. The first failure in name
        # order is the one reported.
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            modules = [pool.submit(compile_one, s) for s in self.shaders]
        for s, module in zip(self.shaders, modules):
            s.spirv = module.result()
            s.validated = False
        say(f"recompile: {len(self.shaders)} modules")

    def check_modules(self):
        for s in self.shaders:
            if not s.validated:
                run_tool(["spirv-val", *TARGET, str(self.spirv_dir / f"{s.name}.spv")], f"checking {s.name}.spv")
                s.validated = True

    def validate(self):
        self.check_modules()
        say(f"validate: {len(self.shaders)} modules pass spirv-val")

    def cache_stage(self):
        self.check_modules()  # no module enters the pack unchecked
        ordered = sorted(self.shaders, key=lambda s: s.key)
        for a, b in zip(ordered, ordered[1:]):
            if a.key == b.key:
                raise PipelineError(f"{a.name} and {b.name} have the same key {a.key:016X}")
        entries, blob = b"", b""
        for s in ordered:
            if len(s.spirv) < 20 or len(s.spirv) % 4:
                raise PipelineError(f"{s.name}.spv is no SPIR-V module ({len(s.spirv)} bytes)")
            entries += struct.pack("<QIIIBBH", s.key, len(blob), len(s.spirv), s.flags, 0 if s.vertex else 1, 0,
                                   s.dependent_mask)
            blob += s.spirv
        table_end = HEADER + ENTRY * len(ordered)
        crc = zlib.crc32(blob)
        if "badcrc" in self.modes:
            crc ^= 0xFFFFFFFF  # a pack that passes the currency check but not the reader
        header = PACK_MAGIC + struct.pack("<IIIIII", PACK_VERSION, len(ordered), HEADER, table_end, len(blob), crc)
        index = "key\tstage\tname\tsize\n" + "".join(
            f"{s.key:016X}\t{'vs' if s.vertex else 'ps'}\t{s.name}\t{len(s.spirv)}\n" for s in ordered)
        self.cache.mkdir(parents=True, exist_ok=True)
        write_replacing(self.cache / "index.tsv", index.encode())
        write_replacing(self.cache / "shaders.pak", header + entries + blob)
        say(f"cache: {self.cache / 'shaders.pak'} with {len(ordered)} shaders")

    def run(self, stages):
        if "unknown-stage" in self.modes:
            say("STAGE mystery")
        for number, stage in enumerate(stages):
            say(f"STAGE {stage}")
            if number == 0 and "hold" in self.modes:
                self.hold(self.modes["hold"])
            if "slow" in self.modes:
                time.sleep(self.modes["slow"])
            missing = [n for n in NEEDS[stage] if n not in self.done]
            if missing:
                raise PipelineError(f"stage {stage} needs {', '.join(missing)} before it")
            {"extract": self.extract, "xex": self.xex, "recompile": self.recompile, "validate": self.validate,
             "cache": self.cache_stage}[stage]()
            self.done.add(stage)

    @staticmethod
    def hold(release):
        deadline = time.monotonic() + HOLD_LIMIT_SECONDS
        while not release.exists():
            if time.monotonic() > deadline:
                raise PipelineError(f"hold: {release} did not appear in {HOLD_LIMIT_SECONDS} s")
            time.sleep(HOLD_POLL_SECONDS)

    def remove_products(self):
        for name in ("shaders.pak", "shaders.pak.tmp", "index.tsv", "index.tsv.tmp"):
            try:
                (self.cache / name).unlink()
            except FileNotFoundError:
                pass
            except OSError as e:
                say(f"ERROR: cannot remove {self.cache / name}: {e.strerror or e}")


def write_replacing(path, data):
    """Writes data to path through path.tmp, so that path is whole or absent."""
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    tmp.replace(path)


def stage_list(text):
    stages = [s.strip() for s in text.split(",") if s.strip()]
    unknown = [s for s in stages if s not in STAGES]
    if unknown or not stages:
        raise argparse.ArgumentTypeError(f"stages are some of {','.join(STAGES)}, not {text!r}")
    return stages


def parse_modes(text):
    """The test modes of ZQ6PIPELINE_MODE as {name: value}; "slow" carries its seconds, "hold" its file."""
    modes = {}
    for item in (part.strip() for part in (text or "").split(",")):
        if not item:
            continue
        name, _, value = item.partition("=")
        if name == "slow":
            try:
                modes[name] = float(value) if value else 2.0
            except ValueError:
                raise SystemExit(f"ERROR: ZQ6PIPELINE_MODE: slow={value!r} is not a number of seconds")
        elif name == "hold":
            if not value:
                raise SystemExit("ERROR: ZQ6PIPELINE_MODE: hold needs a file: hold=<file>")
            modes[name] = pathlib.Path(value)
        elif name in ("fail", "nopak", "kill", "unknown-stage", "badcrc", "longline", "report"):
            modes[name] = True
        else:
            raise SystemExit(f"ERROR: ZQ6PIPELINE_MODE: unknown mode {name!r}")
    return modes


def watch_parent(text):
    """Ends this process (status 4) once the process named by ZQ6_PARENT_PID is gone: when it no longer
    exists, or when it was this process's parent and no longer is (a parent that ended leaves its
    children to another; its number may soon belong to someone else)."""
    try:
        parent = int(text)
    except ValueError:
        return
    if parent <= 0:
        return
    was_parent = os.getppid() == parent

    def gone():
        if was_parent and os.getppid() != parent:
            return True
        try:
            os.kill(parent, 0)
        except ProcessLookupError:
            return True
        except PermissionError:
            pass  # it exists, under another user
        return False

    def watch():
        while not gone():
            time.sleep(PARENT_POLL_SECONDS)
        say(f"ERROR: the program that started the pipeline (process {parent}) is gone: stopping")
        os._exit(PARENT_GONE_STATUS)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def report_view():
    def env(name):
        value = os.environ.get(name)
        return "-" if value is None else value
    say(f"VIEW parent={env('ZQ6_PARENT_PID')} pid={os.getpid()} pgid={os.getpgrp()} "
        f"LD_PRELOAD={env('LD_PRELOAD')} LD_LIBRARY_PATH={env('LD_LIBRARY_PATH')}")


def main():
    modes = parse_modes(os.environ.get("ZQ6PIPELINE_MODE"))
    watch_parent(os.environ.get("ZQ6_PARENT_PID", ""))
    if "report" in modes:
        report_view()
    if "longline" in modes:
        sys.stdout.write("x" * LONG_LINE_BYTES + "\n")
        sys.stdout.flush()
    if "kill" in modes:
        os.kill(os.getpid(), signal.SIGKILL)
    if "fail" in modes:
        say("ERROR: the test mode 'fail' of ZQ6PIPELINE_MODE")
        return FAIL_MODE_STATUS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gen-dir", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    parser.add_argument("--stages", type=stage_list, default=list(STAGES))
    parser.add_argument("--pe", type=pathlib.Path)
    parser.add_argument("--no-build", action="store_true")
    try:
        args = parser.parse_args()
    except SystemExit as e:
        if e.code:
            say("ERROR: bad command line")
        raise
    if "nopak" in modes:
        say("the test mode 'nopak' of ZQ6PIPELINE_MODE: no pack made")
        return 0
    pipeline = Pipeline(args, modes)
    try:
        pipeline.run(args.stages)
    except PipelineError as e:
        say(f"ERROR: {e}")
        pipeline.remove_products()
        return 1
    except Exception as e:  # anything unforeseen still ends with an ERROR line and no pack
        say(f"ERROR: {type(e).__name__}: {e}")
        pipeline.remove_products()
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
