// Every file the host reads by name, with what a careless user or another program can leave in its place:
// a FIFO (whose open would wait for a writer for ever), a folder, a link to an endless device, a sparse
// file past every bound, and an empty file. Each reader ends within seconds, says one line naming the
// file for what it refused, and leaves the file as it was. And the writers on a full disk: each says why
// it failed and leaves no cut file under the file's name, the old content whole where there was one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gpu/hooks_gpu.h"
#include "support/pack_writer.h"
#include "gpu/shader_bootstrap.h"
#include "gpu/shader_cache.h"
#include "kernel/hooks_kthreads.h"
#include "kernel/hooks_sync.h"
#include "kernel/memory_trace.h"
#include "kernel/objects_diag.h"
#include "kernel/vfs_bridge.h"
#include "launcher/install_record.h"
#include "launcher/settings.h"
#include "os/guest_bytes.h"
#include "overlay/png_writer.h"
#include "overlay/problem_report.h"
#include "overlay/render_options.h"
#include "overlay/settings_file.h"
#include "overlay/zip_writer.h"
#include "platform/frame_pacing.h"
#include "platform/guitar_map.h"
#include "platform/intro_skip.h"
#include "render/gpu_renderer.h"
#include "render/pipeline_desc.h"
#include "render/renderer.h"
#include "support/in_child.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Reader {
  const char* what;  // the switch or folder that names the file
  const char* file;
  bool whole;        // reads the file whole (a size past its bound is refused)
  bool writes;       // replaces the file once it was read
  std::function<std::string(const fs::path& folder)> read;  // what the reader tells its caller, if anything
  // Tells a refusal in its own line, "cannot open <path>: it ..." (else the open's words, "<path> ...").
  bool cannot_open = false;
};

const Reader kReaders[] = {
    {"--shader_cache folder (and ZQ6_D3D_OBSERVE's pack)", "shaders.pak", true, false,
     [](const fs::path& folder) {
       std::string error;
       zq6gfx::ShaderCache::Open(folder.string(), &error);
       return error;
     },
     true},
    {"--shader_cache folder, first-start check", "shaders.pak", false, false,
     [](const fs::path& folder) {
       Zq6ShaderCacheCurrent(folder.string());
       return std::string();
     }},
    {"ZQ6_GUITAR_MAPS / config folder", "guitar_maps.ini", true, false,
     [](const fs::path& folder) {
       zq6plat::LoadGuitarMaps((folder / "guitar_maps.ini").string());
       return std::string();
     }},
    {"config folder, intro skip", "config.toml", true, false,
     [](const fs::path& folder) {
       zq6rt::hooks::detail::ReadConfigText(folder.string());
       return std::string();
     }},
    {"ZQ6_PREFIX, launcher", "install.json", true, false,
     [](const fs::path& folder) {
       ReadFile((folder / "install.json").string());
       return std::string();
     }},
    {"pipeline cache folder", "pipeline_cache.bin", true, false,
     [](const fs::path& folder) {
       zq6render::LoadFile((folder / "pipeline_cache.bin").string());
       return std::string();
     }},
    {"pipeline cache folder", "pipelines.list", true, false,
     [](const fs::path& folder) {
       zq6render::LoadFile((folder / "pipelines.list").string());
       return std::string();
     }},
    {"--config zq6.toml, Save of the menu", "zq6.toml", true, true,
     [](const fs::path& folder) { return Zq6SaveSettings(folder / "zq6.toml").reason; }},
};

enum class Kind { kFifo, kFolder, kDevice, kSparse, kEmpty };

struct Hostile {
  Kind kind;
  const char* name;
  const char* says;  // the refusal after the path; nullptr: nothing to refuse
};

const Hostile kHostiles[] = {{Kind::kFifo, "FIFO", " is a FIFO, not a regular file"},
                             {Kind::kFolder, "folder", " is a folder, not a regular file"},
                             {Kind::kDevice, "link to /dev/zero", " is a character device, not a regular file"},
                             {Kind::kSparse, "sparse 4 GiB file", " holds 4294967296 bytes, more than the "},
                             {Kind::kEmpty, "empty file", nullptr}};

bool MakeAt(const fs::path& path, Kind kind) {
  switch (kind) {
    case Kind::kFifo: return mkfifo(path.c_str(), 0600) == 0;
    case Kind::kFolder: return mkdir(path.c_str(), 0700) == 0;
    case Kind::kDevice: return symlink("/dev/zero", path.c_str()) == 0;
    case Kind::kSparse: std::ofstream(path).close(); return truncate(path.c_str(), 4ll << 30) == 0;
    case Kind::kEmpty: return std::ofstream(path).good();
  }
  return false;
}

bool StillAsMade(const fs::path& path, Kind kind) {
  std::error_code error;
  switch (kind) {
    case Kind::kFifo: return fs::is_fifo(fs::symlink_status(path, error));
    case Kind::kFolder: return fs::is_directory(fs::symlink_status(path, error)) && fs::is_empty(path, error);
    case Kind::kDevice: return fs::is_symlink(fs::symlink_status(path, error)) && fs::read_symlink(path) == "/dev/zero";
    case Kind::kSparse: return fs::file_size(path, error) == 4ull << 30;
    case Kind::kEmpty: return fs::file_size(path, error) == 0;
  }
  return false;
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t count = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(HostileFiles, EveryReaderEndsAtOnceWithItsLineAndLeavesTheFile) {
  for (const Reader& reader : kReaders) {
    for (const Hostile& hostile : kHostiles) {
      SCOPED_TRACE(std::string(reader.what) + ": " + reader.file + " as a " + hostile.name);
      zq6test::TempDir dir("zq6-hostile");
      const fs::path path = dir.path() / reader.file;
      ASSERT_TRUE(MakeAt(path, hostile.kind));
      testing::internal::CaptureStderr();
      // On its own thread, so that a reader that blocks fails the row instead of hanging the binary (the
      // thread is left behind, blocked, when it does).
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> finished = done->get_future();
      auto told = std::make_shared<std::string>();
      std::thread([&reader, folder = dir.path(), done, told] {
        *told = reader.read(folder);
        done->set_value();
      }).detach();
      const bool ended = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      const std::string said = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(ended) << "still waiting after 20 s";
      const bool refused = hostile.says && (hostile.kind != Kind::kSparse || reader.whole);
      // Told once: on standard error by the open, or to the caller, which has its own line for it.
      if (refused && reader.writes) {
        // A replace names the file it would replace: a link's target.
        const std::string named = hostile.kind == Kind::kDevice ? "/dev/zero" : path.string();
        EXPECT_EQ(Count(*told, named), 1u) << *told;
        EXPECT_LE(Count(said, "\n"), 1u) << said;
      } else if (refused) {
        const std::string refusal =
            reader.cannot_open ? "cannot open " + path.string() + ": it" + hostile.says : path.string() + hostile.says;
        EXPECT_EQ(Count(said + *told, refusal), 1u) << said << *told;
        EXPECT_LE(Count(said, "\n"), 1u) << said;
      } else {
        EXPECT_EQ(Count(said, "FILE refused"), 0u) << said;
      }
      if (!(reader.writes && hostile.kind == Kind::kEmpty)) {
        EXPECT_TRUE(StillAsMade(path, hostile.kind));
      }
    }
  }
}

// ---- the writers on a full disk ------------------------------------------------------------------------

struct Writer {
  const char* what;
  const char* file;  // the file's name in the row's folder
  const char* old;   // its content before the write, nullptr: none
  // Writes the file, far past the room the disk has; returns the failure as the writer tells its caller
  // (or "" when it says it on standard error).
  std::function<std::string(const fs::path& folder)> write;
  const char* named = nullptr;  // what the failure names, when not the file's path
  rlim_t room = 512;            // the bytes a file may hold
  // A log or trace written as it goes: the file keeps what it held and gains only whole lines (or none).
  bool appends = false;
  std::vector<std::string> also = {};  // files the row or writer rightly writes as well, not compared
};

// In a row's child: a step the row needs ends the child with its line, failing the row.
void Must(bool done, const char* what) {
  if (done) return;
  std::fprintf(stderr, "FAILED: %s\n", what);
  std::_Exit(1);
}

zq6plat::GuitarMap MapNamed(const char* guid) {
  zq6plat::GuitarMap map;
  map.guid = guid;
  map.name = "A guitar with a long enough name to fill the room";
  return map;
}

const Writer kWriters[] = {
    {"Save of the menu", "zq6.toml", "# the user's settings\n",
     [](const fs::path& folder) { return Zq6SaveSettings(folder / "zq6.toml").reason; }},
    {"the launcher's settings (ZQ6_PREFIX)", "app/zq6.toml", "render_resolution = \"720p\"\n",
     [](const fs::path& folder) {
       setenv("ZQ6_PREFIX", folder.c_str(), 1);
       Settings settings;
       settings.Load();
       settings.Set("render_resolution", std::string(600, '1'), true);
       return std::string();
     }},
    {"the mapper's save (ZQ6_GUITAR_MAPS)", "guitar_maps.ini", "[0300000000000000000000000000aaaa]\nname = old\n",
     [](const fs::path& folder) {
       std::vector<zq6plat::GuitarMap> maps;
       for (char c = 'a'; c <= 'p'; ++c) maps.push_back(MapNamed(("03000000000000000000000000000" + std::string(3, c)).c_str()));
       std::string reason;
       zq6plat::SaveGuitarMaps((folder / "guitar_maps.ini").string(), maps, &reason);
       return reason;
     }},
    {"pipeline cache folder", "pipeline_cache.bin", "old blob",
     [](const fs::path& folder) {
       const std::string blob(4000, 'b');
       std::string reason;
       zq6render::SaveFile((folder / "pipeline_cache.bin").string(), blob.data(), blob.size(), &reason);
       return reason;
     }},
    {"pipeline cache folder", "pipelines.list", "old list",
     [](const fs::path& folder) {
       const std::string list(4000, 'l');
       std::string reason;
       zq6render::SaveFile((folder / "pipelines.list").string(), list.data(), list.size(), &reason);
       return reason;
     }},
    {"problem report (logs/ of the working folder)", "logs", nullptr,
     [](const fs::path& folder) {
       std::string error;
       fs::current_path(folder);
       Zq6WriteProblemReport(error, false, nullptr);
       return error;
     },
     "could not write logs/report-"},
    {"problem report's archive", "report.zip", nullptr,
     [](const fs::path& folder) {
       std::string reason;
       Zq6WriteZip((folder / "report.zip").string(), {{"source", (folder.parent_path() / "source").string()}}, &reason);
       return reason;
     }},
    {"ZQ6_SYNC_REPORT", "sync.json", "{\"seconds\": 0}\n",
     [](const fs::path& folder) {
       zq6rt::hooks::detail::WriteSyncReport((folder / "sync.json").string(), 10, zq6k::sync::SyncStats{7, 9});
       return std::string();
     },
     nullptr, 32},
    {"ZQ6_OBJECTS_REPORT", "objects.json", "{\"seconds\": 0}\n",
     [](const fs::path& folder) {
       zq6rt::hooks::detail::WriteObjectsReport((folder / "objects.json").string(), std::string(600, 'o') + "\n");
       return std::string();
     }},
    {"ZQ6_VFS_REPORT", "vfs.json", "{}\n",
     [](const fs::path& folder) {
       zq6rt::hooks::vfsbridge::Bridge bridge(1, nullptr, (folder / "vfs.json").string());
       bridge.WriteReport(10.0);
       return std::string();
     },
     nullptr, 64},
    {"ZQ6_VFS_REPORT's difference log", "vfs.json.log", "DIFFER offset 0 bytes 1 differ 1 first +0 age 1.00 ms\n",
     [](const fs::path& folder) {
       zq6rt::hooks::vfsbridge::Bridge bridge(1, nullptr, (folder / "vfs.json").string());
       uint8_t status_block[8] = {};
       uint8_t buffer[40];
       std::fill(std::begin(buffer), std::end(buffer), 2);
       zq6k::mem::StoreBE<uint32_t>(status_block + 4, 40);
       const auto issued = std::chrono::steady_clock::now();
       bridge.AddPending({status_block, buffer, std::vector<uint8_t>(40, 1), 0, 0x40, issued});
       bridge.ComparePass(issued + std::chrono::milliseconds(12));
       return std::string();
     },
     nullptr, 96, true},
    {"ZQ6_THREADS_REPORT", "threads.json", "{\"threads\": 0}\n",
     [](const fs::path& folder) {
       zq6rt::hooks::detail::WriteThreadsReport((folder / "threads.json").string(), std::string(600, 't') + "\n");
       return std::string();
     }},
    {"ZQ6_GPU_REPORT", "gpu.json", "{\"seconds\": 0}\n",
     [](const fs::path& folder) {
       zq6rt::gpu::WriteReport((folder / "gpu.json").string(), std::string(600, 'g') + "\n");
       return std::string();
     }},
    {"logs/perf.log of the working folder", "logs/perf.log", "[2026-01-01 00:00:00] game ran at 50.0 fps\n",
     [](const fs::path& folder) {
       fs::current_path(folder);
       zq6plat::AppendPerfLine(zq6plat::PerfLine(0, 30.0, 1.0, 80.0));
       return std::string();
     },
     "logs/perf.log", 64, true},
    {"--shader_cache folder's unknown_hashes.log", "unknown_hashes.log", "2026-01-01T00:00:00Z 0000000000000001 vs 7 \n",
     [](const fs::path& folder) {
       zq6test::WriteFile(folder / "shaders.pak", zq6test::MakePack({}, {}));
       const auto cache = zq6gfx::ShaderCache::Open(folder.string());
       Must(cache != nullptr, "the pack opens");
       cache->ReportUnknown(0xDEADBEEF, zq6gfx::ShaderStage::kVertex, nullptr, 48, "a note that fills the room");
       return std::string();
     },
     nullptr, 96, true, {"shaders.pak"}},
    {"ZQ6_SHADER_DUMP_UNKNOWN (the pack folder's unknown/)", "unknown/00000000DEADBEEF.fxc", nullptr,
     [](const fs::path& folder) {
       zq6test::WriteFile(folder / "shaders.pak", zq6test::MakePack({}, {}));
       setenv("ZQ6_SHADER_DUMP_UNKNOWN", "1", 1);
       const auto cache = zq6gfx::ShaderCache::Open(folder.string());
       Must(cache != nullptr, "the pack opens");
       const std::vector<uint8_t> container(4000, 0x5A);
       cache->ReportUnknown(0xDEADBEEF, zq6gfx::ShaderStage::kVertex, container.data(), container.size(), "");
       return std::string();
     },
     nullptr, 512, false, {"shaders.pak", "unknown_hashes.log"}},
    {"ZQ6_MEM_TRACE", "memory.trace", nullptr,
     [](const fs::path& folder) {
       setenv("ZQ6_MEM_TRACE", (folder / "memory.trace").c_str(), 1);
       Must(zq6k::memtrace::FileOpen(), "the trace opens");
       for (int i = 0; i < 4000; ++i) zq6k::memtrace::Line("NtAllocateVirtualMemory call %d of the trace\n", i);
       Must(!zq6k::memtrace::FileOpen(), "the trace closed at its failed write");
       return std::string();
     },
     nullptr, 16384, true},
    {"ZQ6_GPU_TRACE", "gpu.trace", nullptr,
     [](const fs::path& folder) {
       zq6render::Config config;
       config.trace_path = (folder / "gpu.trace").string();
       config.trace_frames = 1;
       auto renderer = zq6render::Renderer::Create(config, nullptr);
       const uint32_t words[2] = {1, 2};
       for (int i = 0; i < 4000; ++i) renderer->OnShaderLoadImmediate(1, words, 2);
       renderer.reset();
       return std::string();
     },
     nullptr, 16384, true},
    {"ZQ6_RENDER_DUMP_BUILTIN", "builtin", nullptr,
     [](const fs::path& folder) {
       setenv("ZQ6_RENDER_DUMP_BUILTIN", (folder / "builtin_").c_str(), 1);
       auto renderer = zq6render::Renderer::Create(zq6render::Config{}, nullptr);
       std::vector<uint32_t> words(1000);
       for (uint32_t i = 0; i < words.size(); ++i) words[i] = i * 2654435761u;
       renderer->OnShaderLoadImmediate(0, words.data(), uint32_t(words.size()));
       return std::string();
     },
     "builtin_"},
    {"zq6_render.txt (the runtime folder)", "zq6_render.txt", "1280x720 MSAA on\n",
     [](const fs::path& folder) {
       setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
       zq6rt::gpu::AdoptOverlayRenderer(zq6render::Renderer::Create(zq6render::Config{}, nullptr));
       Zq6ApplyRenderOptions();
       return std::string();
     },
     nullptr, 8},
    {"problem report's picture (logs/ of the working folder)", "report.png", nullptr,
     [](const fs::path& folder) {
       const std::vector<uint8_t> rgb(64 * 64 * 3, 0x80);
       Must(!Zq6WritePngRgb((folder / "report.png").string(), 64, 64, rgb.data()), "the picture was not written");
       return std::string(std::strerror(errno));
     },
     "File too large"},
    {"first-start build's products (--shader_cache folder)", "shaders.pak", "an older pack",
     [](const fs::path& folder) {
       setenv("XDG_DATA_HOME", (folder.parent_path() / "data").c_str(), 1);
       const fs::path work = folder.parent_path() / "work";
       // The pipeline itself has room: only the copy into the pack folder meets the full disk.
       std::vector<std::string> pipeline = {"/bin/sh", "-c",
                                            "ulimit -S -f unlimited && mkdir -p \"$0/cache\" && "
                                            "head -c 4000 /dev/zero > \"$0/cache/shaders.pak\"",
                                            work.string()};
       zq6gfx::shader_build::Build build;
       zq6gfx::shader_build::RunBuild(build, pipeline, work, folder);
       return std::string();
     }},
    {"first-start work file (the data folder's shader_build/default.pe)", "default.pe", nullptr,
     [](const fs::path& folder) {
       // Guest memory with the executable image's range readable, the rest only reserved.
       const size_t size = size_t(zq6gfx::shader_build::kImageGuestAddress) + zq6gfx::shader_build::kImageBytes;
       void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
       Must(base != MAP_FAILED, "guest memory is reserved");
       uint8_t* image = static_cast<uint8_t*>(base) + zq6gfx::shader_build::kImageGuestAddress;
       Must(mprotect(image, zq6gfx::shader_build::kImageBytes, PROT_READ) == 0, "the image is readable");
       const std::vector<std::string> args = {"python3"};
       Must(zq6gfx::shader_build::WithExecutableImage(args, folder, static_cast<uint8_t*>(base)) == args,
            "the pipeline is started without an image");
       return std::string();
     }},
};

// What a folder holds, each entry with its content (folders as "/"), for "nothing else was left".
std::map<std::string, std::string> Holding(const fs::path& folder) {
  std::map<std::string, std::string> held;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    held[name] = entry.is_directory() ? "/" : zq6test::ReadWhole(entry.path());
  }
  return held;
}

// The disk is full: here the file-size limit, which fails a write past it as a full disk does (with
// SIGXFSZ ignored: EFBIG, "File too large"), and needs no mount, so it runs as any user. Each row runs in
// a child of its own, which the limit and the working folder must not outlive.
TEST(HostileFiles, EveryWriterOnAFullDiskSaysWhyAndLeavesNoCutFile) {
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(std::string(writer.what) + ": " + writer.file);
    zq6test::TempDir dir("zq6-full");
    const fs::path folder = dir.path() / "files";
    fs::create_directories(folder / "logs");
    std::ofstream(dir.path() / "source") << std::string(4000, 's');
    if (writer.old) {
      fs::create_directories((folder / writer.file).parent_path());
      std::ofstream(folder / writer.file) << writer.old;
    }
    fs::create_directories((folder / writer.file).parent_path());
    const std::map<std::string, std::string> before = Holding(folder);
    zq6test::InChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      // The hard limit stays open, so that a child the writer starts may raise its own.
      const rlimit room{writer.room, RLIM_INFINITY};
      REQUIRE(setrlimit(RLIMIT_FSIZE, &room) == 0);
      // Standard error into a pipe: a file capturing it would meet the limit too.
      int pipe_ends[2];
      REQUIRE(pipe(pipe_ends) == 0);
      const int saved = dup(2);
      dup2(pipe_ends[1], 2);
      close(pipe_ends[1]);
      const std::string told = writer.write(folder);
      std::fflush(stderr);
      dup2(saved, 2);
      close(saved);
      std::string said;
      char piece[4096];
      for (ssize_t n; (n = read(pipe_ends[0], piece, sizeof piece)) > 0;) said.append(piece, size_t(n));
      close(pipe_ends[0]);
      std::fputs((said + told).c_str(), stderr);
      // Told once, with the reason, naming the file (or the temporary file beside it).
      REQUIRE(Count(said + told, "File too large") == 1);
      REQUIRE(Count(said + told, writer.named ? writer.named : (folder / writer.file).string()) >= 1);
      // Nothing cut under the file's name, no temporary file: the folder holds what it held; a log or
      // trace only whole lines after what it held.
      std::map<std::string, std::string> after = Holding(folder);
      std::map<std::string, std::string> expected = before;
      for (const std::string& also : writer.also) {
        after.erase(also);
        expected.erase(also);
      }
      if (writer.appends) {
        const std::string kept = writer.old ? writer.old : "";
        const std::string held = after[writer.file];
        REQUIRE(held.rfind(kept, 0) == 0);
        REQUIRE(held.size() == kept.size() || held.back() == '\n');
        after.erase(writer.file);
        expected.erase(writer.file);
      }
      REQUIRE(after == expected);
      return 0;
    });
  }
}

// What another program or an earlier writer left where a replaced file's temporary used to be named
// ("<file>.tmp"): a FIFO, or a link to another file of the user's. Each writer saves all the same, the
// file whole, through a temporary of its own; the link's target is untouched, and nothing is said.
struct Replacer {
  const char* what;
  const char* file;
  // Saves `saved` (the file's bytes as the writer's reader must find them); returns the writer's reason.
  std::function<std::string(const fs::path& path, std::string* saved)> save;
};

std::string SavePipelineFile(const fs::path& path, const std::string& bytes, std::string* saved) {
  std::string reason;
  zq6render::SaveFile(path.string(), bytes.data(), bytes.size(), &reason);
  *saved = zq6test::ReadWhole(path) == bytes ? "whole" : "not what was saved";
  return reason;
}

const Replacer kReplacers[] = {
    {"the mapper's save (ZQ6_GUITAR_MAPS)", "guitar_maps.ini",
     [](const fs::path& path, std::string* saved) {
       std::string reason;
       if (!zq6plat::SaveGuitarMaps(path.string(), {MapNamed("0300000000000000000000000000abcd")}, &reason)) {
         return reason.empty() ? std::string("not saved") : reason;
       }
       const std::vector<zq6plat::GuitarMap> back = zq6plat::LoadGuitarMaps(path.string());
       *saved = back.size() == 1 ? back[0].guid + " " + back[0].name : "maps lost";
       return std::string();
     }},
    {"pipeline cache folder", "pipeline_cache.bin",
     [](const fs::path& path, std::string* saved) { return SavePipelineFile(path, std::string(3000, 'b'), saved); }},
    {"pipeline cache folder", "pipelines.list",
     [](const fs::path& path, std::string* saved) { return SavePipelineFile(path, std::string(3000, 'l'), saved); }},
};

TEST(HostileFiles, WhatLiesAtAReplacedFilesOldTemporaryNameIsNeitherInTheWayNorFollowed) {
  const std::map<std::string, std::string> wanted = {
      {"guitar_maps.ini", "0300000000000000000000000000abcd A guitar with a long enough name to fill the room"},
      {"pipeline_cache.bin", "whole"},
      {"pipelines.list", "whole"}};
  for (const Replacer& replacer : kReplacers) {
    for (const char* kind : {"FIFO", "link"}) {
      SCOPED_TRACE(std::string(replacer.what) + ": " + replacer.file + ", " + kind);
      zq6test::TempDir dir("zq6-beside");
      const fs::path victim = dir.path() / "victim";
      std::ofstream(victim) << "the user's own file\n";
      const fs::path path = dir.path() / replacer.file;
      std::ofstream(path) << "old content\n";
      const std::string planted = path.string() + ".tmp";
      if (kind == std::string("FIFO")) {
        ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
      } else {
        fs::create_symlink(victim, planted);
      }
      testing::internal::CaptureStderr();
      std::string saved;
      const std::string reason = replacer.save(path, &saved);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_EQ(reason, "");
      EXPECT_EQ(said, "");
      EXPECT_EQ(saved, wanted.at(replacer.file));
      EXPECT_EQ(zq6test::ReadWhole(victim), "the user's own file\n");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    }
  }
}

}  // namespace
