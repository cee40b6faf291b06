#!/usr/bin/env python3
"""The stand-in shader pipeline: its stages, its pack, and its refusals.

  check_shader_pipeline.py <shader_pipeline.py> <demo gen folder> <demo shaders.pak>

The last argument is the pack the build made for the demo; it is read here by a reader of its own.
"""
import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
from pathlib import Path

PIPELINE, DEMO_GEN, DEMO_PACK = (Path(a) for a in sys.argv[1:4])
ALL_STAGES = "extract,xex,recompile,validate,cache"


def xxh3(data):
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(data, len(data))


def read_pack(path):
    """(header fields, entries, blob) of a pack, checked against the format."""
    data = Path(path).read_bytes()
    magic, version, n, table, blob_offset, blob_size, crc = struct.unpack_from("<8sIIIIII", data)
    assert magic == b"ZQ6SHDR1" and version == 2 and table == 32 and blob_offset == 32 + 24 * n
    assert blob_offset + blob_size == len(data)
    blob = data[blob_offset:]
    assert zlib.crc32(blob) == crc
    entries = [struct.unpack_from("<QIIIBBH", data, table + 24 * i) for i in range(n)]
    return entries, blob


def entry_values(path):
    """(flags, 0, dependent mask) a <name>.entry file asks for; zeros without one."""
    values = {"flags": 0, "dependent_mask": 0}
    if path.exists():
        for line in path.read_text().split("\n"):
            if line.strip():
                key, value = line.split()
                values[key] = int(value, 0)
    return values["flags"], 0, values["dependent_mask"]


def run_pipeline(gen, out, *extra, stages=ALL_STAGES):
    argv = [sys.executable, "-u", str(PIPELINE), "--gen-dir", str(gen), "--out", str(out), "--stages", stages]
    done = subprocess.run(argv + list(extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=120)
    return done.returncode, done.stdout.splitlines()


class WholeRun(unittest.TestCase):
    """One run of every stage over the demo's gen folder, without an executable image (the compiler
    starts slowly: the run is shared)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="zq6-pipeline-"))
        cls.gen = DEMO_GEN
        cls.cache = cls.dir / "cache"
        cls.status, cls.lines = run_pipeline(DEMO_GEN, cls.dir, "--no-build")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_it_succeeds_announcing_the_stages_in_the_asked_order(self):
        self.assertEqual(self.status, 0, self.lines)
        announced = [line[len("STAGE "):] for line in self.lines if line.startswith("STAGE ")]
        self.assertEqual(announced, ALL_STAGES.split(","))

    def test_the_pack_holds_one_checked_module_per_container_under_its_key(self):
        entries, blob = read_pack(self.cache / "shaders.pak")
        containers = {p.stem: p.read_bytes() for p in self.gen.glob("*.fxc")}
        self.assertEqual(len(entries), len(containers))
        keys = [e[0] for e in entries]
        self.assertEqual(keys, sorted(set(keys)))
        by_key = {xxh3(data): (name, data[3] & 1) for name, data in containers.items()}
        index = (self.cache / "index.tsv").read_text().splitlines()
        self.assertEqual(index[0], "key\tstage\tname\tsize")
        for (key, offset, size, flags, stage, reserved, mask), row in zip(entries, index[1:]):
            name, vertex = by_key[key]
            self.assertEqual(row, f"{key:016X}\t{'vs' if vertex else 'ps'}\t{name}\t{size}")
            self.assertEqual((flags, reserved, mask), entry_values(self.gen / f"{name}.entry"), name)
            self.assertEqual(stage, 0 if vertex else 1)
            self.assertTrue(offset % 4 == 0 and size >= 20 and size % 4 == 0 and offset + size <= len(blob))
            self.assertEqual(blob[offset:offset + 4], struct.pack("<I", 0x07230203))  # SPIR-V magic
        self.assertFalse(list(self.cache.glob("*.tmp")))


class PixelShaderGen:
    """A temporary gen folder of the demo's pixel shader alone, and where a run over it writes."""

    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="zq6-pipeline-"))
        self.gen = self.dir / "gen"
        self.gen.mkdir()
        for name in ("demo_ps.fxc", "demo_ps.glsl"):
            shutil.copy(DEMO_GEN / name, self.gen / name)
        self.out = self.dir / "work"
        self.cache = self.out / "cache"

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class PipelineRun(PixelShaderGen, unittest.TestCase):
    """Runs over a gen folder of the demo's pixel shader alone, damaged in turn."""

    def run_pipeline(self, *extra, stages=ALL_STAGES):
        return run_pipeline(self.gen, self.out, *extra, stages=stages)

    def assert_failed(self, status, lines, text):
        self.assertNotEqual(status, 0, lines)
        errors = [line for line in lines if line.startswith("ERROR")]
        self.assertTrue(errors, lines)
        self.assertIn(text, errors[-1])
        left = sorted(p.name for p in self.cache.iterdir()) if self.cache.exists() else []
        self.assertEqual([name for name in left if name.startswith("shaders.pak")], [], left)

    def test_stages_not_asked_for_do_not_run(self):
        status, lines = self.run_pipeline(stages="xex,extract")
        self.assertEqual(status, 0, lines)
        self.assertEqual([line for line in lines if line.startswith("STAGE ")], ["STAGE xex", "STAGE extract"])
        self.assertFalse(self.cache.exists())

    def test_an_executable_image_is_read_when_given(self):
        image = self.dir / "default.pe"
        image.write_bytes(b"\0" * 64)
        status, lines = self.run_pipeline("--pe", str(image), stages="xex")
        self.assertEqual(status, 0, lines)
        status, lines = self.run_pipeline("--pe", str(self.dir / "missing.pe"), stages="xex")
        self.assert_failed(status, lines, "executable image")

    def test_a_failed_run_removes_the_products_of_an_earlier_one(self):
        self.cache.mkdir(parents=True)
        for name in ("shaders.pak", "shaders.pak.tmp", "index.tsv"):
            (self.cache / name).write_bytes(b"from an earlier run")
        (self.gen / "demo_ps.glsl").write_text("#version 460\nvoid main() { undefined_thing = 1; }\n")
        status, lines = self.run_pipeline()
        self.assert_failed(status, lines, "compiling demo_ps.glsl failed")
        self.assertEqual(list(self.cache.iterdir()), [])

    def test_every_failure_ends_with_an_error_line_and_leaves_no_pack(self):
        def no_translation():
            shutil.copy(DEMO_GEN / "demo_vs.fxc", self.gen / "demo_vs.fxc")

        def no_gen_folder():
            shutil.rmtree(self.gen)

        def gen_is_a_file():
            shutil.rmtree(self.gen)
            self.gen.write_text("not a folder")

        def duplicate():
            shutil.copy(self.gen / "demo_ps.fxc", self.gen / "demo_ps_again.fxc")
            shutil.copy(self.gen / "demo_ps.glsl", self.gen / "demo_ps_again.glsl")

        def garbage_container():
            (self.gen / "demo_ps.fxc").write_bytes(b"\x10\x2a\x11\x00" + b"\xff" * 40)

        def short_container():
            (self.gen / "demo_ps.fxc").write_bytes(b"\x10\x2a\x11\x00")

        def bad_entry():
            (self.gen / "demo_ps.entry").write_text("flags 2\ncolour red\n")

        def entry_out_of_range():
            (self.gen / "demo_ps.entry").write_text("dependent_mask 0x10000\n")

        cases = [
            (no_translation, "demo_vs.fxc has no translation"),
            (no_gen_folder, "cannot read the gen folder"),
            (gen_is_a_file, "cannot read the gen folder"),
            (duplicate, "have the same key"),
            (garbage_container, "demo_ps.fxc: not a shader container"),
            (short_container, "demo_ps.fxc: not a shader container"),
            (bad_entry, "demo_ps.entry line 2: not 'flags <value>' or 'dependent_mask <value>'"),
            (entry_out_of_range, "demo_ps.entry: a value out of range"),
        ]
        for damage, text in cases:
            with self.subTest(damage.__name__):
                self.tearDown()
                self.setUp()
                damage()
                status, lines = self.run_pipeline()
                self.assert_failed(status, lines, text)

    def test_a_stage_without_its_inputs_or_an_unknown_stage_is_refused(self):
        status, lines = self.run_pipeline(stages="cache")
        self.assert_failed(status, lines, "stage cache needs recompile")
        status, lines = self.run_pipeline(stages="extract,translate")
        self.assertNotEqual(status, 0)
        self.assertTrue(any(line.startswith("ERROR") for line in lines), lines)


class ExecutableImage(PixelShaderGen, unittest.TestCase):
    """Containers found in the image given with --pe join those of gen/."""

    def test_new_containers_with_a_translation_are_taken_in_and_others_left_out(self):
        known = (DEMO_GEN / "demo_ps.fxc").read_bytes()
        vertex = (DEMO_GEN / "demo_vs.fxc").read_bytes()
        other = bytearray(vertex)
        other[-1] ^= 0x5A  # another shader: its microcode differs
        near_miss = bytearray(known[:36])
        near_miss[30] = 1  # the eight bytes at +28 must be zero
        image = (b"\x11" * 100 + known + b"\0" * 7 + bytes(vertex) + bytes(near_miss) + bytes(other) +
                 b"\x10\x2a\x11")  # a cut-off magic at the end
        pe = self.dir / "default.pe"
        pe.write_bytes(image)
        shutil.copy(DEMO_GEN / "demo_vs.glsl", self.gen / f"{xxh3(vertex):016X}.glsl")
        status, lines = run_pipeline(self.gen, self.out, "--pe", str(pe), stages="extract,xex,recompile,cache")
        self.assertEqual(status, 0, lines)
        self.assertIn(f"xex: {pe} ({len(image)} bytes): 1 shader containers taken in, 1 already in gen/", lines)
        key = f"{xxh3(bytes(other)):016X}"
        self.assertIn(f"xex: the container at +0x{image.index(bytes(other)):X} ({key}) has no translation "
                      f"({key}.glsl): left out", lines)
        entries, _ = read_pack(self.out / "cache" / "shaders.pak")
        self.assertEqual(sorted(e[0] for e in entries), sorted([xxh3(known), xxh3(vertex)]))
        self.assertEqual([e[4] for e in entries if e[0] == xxh3(vertex)], [0])  # a vertex shader


class ParentWatch(unittest.TestCase):
    """Started by the host (ZQ6_PARENT_PID), the pipeline ends by itself once the host is gone."""

    def test_it_ends_soon_after_the_named_process(self):
        host = subprocess.Popen(["sleep", "60"])
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, ZQ6_PARENT_PID=str(host.pid), ZQ6PIPELINE_MODE="slow=30")
            pipeline = subprocess.Popen([sys.executable, "-u", str(PIPELINE), "--gen-dir", str(DEMO_GEN), "--out",
                                         tmp, "--stages", "extract"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
            time.sleep(1)
            self.assertIsNone(pipeline.poll())
            host.kill()
            host.wait()
            start = time.monotonic()
            output, _ = pipeline.communicate(timeout=20)
            self.assertLess(time.monotonic() - start, 10)
            self.assertEqual(pipeline.returncode, 4, output)
            self.assertIn(f"ERROR: the program that started the pipeline (process {host.pid}) is gone: stopping",
                          output)


class Hold(unittest.TestCase):
    """hold=<file>: the first stage, once announced, waits for the file, then the run goes on as asked."""

    def test_the_first_stage_waits_until_the_file_exists(self):
        with tempfile.TemporaryDirectory() as tmp:
            release = Path(tmp) / "seen"
            env = dict(os.environ, ZQ6PIPELINE_MODE=f"hold={release}")
            pipeline = subprocess.Popen([sys.executable, "-u", str(PIPELINE), "--gen-dir", str(DEMO_GEN), "--out",
                                         tmp, "--stages", "extract,xex"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
            try:
                self.assertEqual(pipeline.stdout.readline(), "STAGE extract\n")
                time.sleep(2)  # what is checked is that nothing happens meanwhile
                self.assertIsNone(pipeline.poll())
                release.touch()
                output, _ = pipeline.communicate(timeout=60)
            finally:
                if pipeline.poll() is None:
                    pipeline.kill()
                    pipeline.wait()
            self.assertEqual(pipeline.returncode, 0, output)
            lines = output.splitlines()
            self.assertEqual([line for line in lines if line.startswith("STAGE ")], ["STAGE xex"])
            self.assertIn("xex: no executable image given (--pe): skipped", lines)

    def test_a_hold_without_a_file_is_refused(self):
        done = subprocess.run([sys.executable, "-u", str(PIPELINE), "--gen-dir", str(DEMO_GEN), "--out", "/nonexistent"],
                              env=dict(os.environ, ZQ6PIPELINE_MODE="hold"), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("ERROR: ZQ6PIPELINE_MODE: hold needs a file: hold=<file>", done.stdout)


class DemoPack(unittest.TestCase):
    """The pack the build made for the demo, read here with a reader of its own."""

    def test_sorted_unique_keys_of_the_demo_containers_checked_modules_and_the_blob_crc(self):
        entries, blob = read_pack(DEMO_PACK)
        keys = [e[0] for e in entries]
        self.assertEqual(keys, sorted(set(keys)))
        self.assertEqual(set(keys), {xxh3(p.read_bytes()) for p in DEMO_GEN.glob("*.fxc")})
        with tempfile.TemporaryDirectory() as tmp:
            for key, offset, size, *_ in entries:
                module = Path(tmp) / f"{key:016X}.spv"
                module.write_bytes(blob[offset:offset + size])
                done = subprocess.run(["spirv-val", "--target-env", "vulkan1.3", str(module)],
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
