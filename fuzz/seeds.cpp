// Writes the seed corpus of each fuzz target: valid inputs made with the
// product's own encoders, so that the fuzzers start past the first checks.
// Usage: fuzz_seeds <corpus directory>   (fuzz/corpus; one folder per target)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/Constants.h"
#include "platform/camerasystem/transport/Wire.h"
#include "platform/systemextensions/Store.h"
#include "relay/FramePipe.h"

namespace wire = cmio::wire;
namespace fs = std::filesystem;

namespace {

// Corpus root, set by main before any seed is written; each file goes to root/target/name.
fs::path root;
// Cleared by a failed write or an unparsable state seed; main turns it into the exit status.
bool ok = true;

void write(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  // Makes the target folder on demand; this overload reports a failure by throwing, not by
  // clearing ok.
  fs::create_directories(root / target);
  // Truncating, so a rerun replaces an older, longer seed instead of leaving its tail behind.
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream's state after the write covers both a failed open and a short write.
  if (!out) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s/%s\n", target.c_str(), name.c_str());
    ok = false;
  }
}

// wire_fuzz's input: descriptor choice, memfd size / 16, then the message as sent.
template <class M>
void wireSeed(const std::string& name, const M& message, uint8_t descriptor = 0, uint16_t fileSize = 0) {
  wire::Writer encoded = wire::encode(message);
  // The memfd size goes in 16-byte units, low byte first: 64 gives 4 then 0.
  std::vector<uint8_t> bytes = {descriptor, static_cast<uint8_t>(fileSize / 16), static_cast<uint8_t>(fileSize / 16 >> 8)};
  auto type = static_cast<uint16_t>(encoded.type());
  auto length = static_cast<uint32_t>(encoded.payload().size());
  // The message header as the fuzzer reads it: the type as two little-endian bytes and two zero
  // bytes, then the payload length as four little-endian bytes. A 20-byte payload adds 20, 0, 0,
  // 0.
  bytes.insert(bytes.end(), {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0});
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
  bytes.insert(bytes.end(), encoded.payload().begin(), encoded.payload().end());
  write("wire_fuzz", name, bytes);
}

void wireSeeds() {
  wire::UUIDBytes id{};
  // Bytes counting up from 0xA0, so the same ID shows through every message that names a device or
  // stream.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  // One small frame shared by every seed that carries a buffer.
  wire::Frame frame{4, 4, orvanta::framePixelFormat, 16, CMTimeMake(1, 30), CMTimeMake(1, 30)};
  constexpr uint8_t sealedMemfd = 1;

  wireSeed("hello", wire::Hello{});
  wireSeed("list-devices", wire::ListDevices{7});
  wire::DeviceList list{8, {}};
  list.devices.push_back({id, "Orvanta Camera", "legacy", 1,
                          {{id, wire::Direction::source, "source"}, {id, wire::Direction::sink, "sink"}}});
  wireSeed("device-list", list);
  wireSeed("start-stream", wire::StartStream{9, id});
  wireSeed("stop-stream", wire::StopStream{10, id});
  wireSeed("open-sink", wire::OpenSink{11, id});
  wireSeed("reply", wire::Reply{12, -1, 3});
  wireSeed("buffer-request", wire::BufferRequest{id});
  // Only the messages that carry a frame get a descriptor choice and a 64-byte file.
  wireSeed("sink-buffer", wire::SinkBuffer{id, 1, frame}, sealedMemfd, 64);
  wireSeed("sample", wire::Sample{id, 2, 0, 1000, 5, frame}, sealedMemfd, 64);
  // The same frame with each descriptor a hostile peer might attach instead.
  const char* others[] = {"", "", "unsealed-memfd", "shrink-seal-only", "pipe", "two-memfds", "six-memfds", "dev-null"};
  // Choices 2 to 7 each get a seed named from others; choice 0, the default, and choice 1, the
  // sealed memfd, are covered above.
  for (uint8_t descriptor = 2; descriptor < 8; ++descriptor) {
    wireSeed(std::string("sample-with-") + others[descriptor], wire::Sample{id, 3, 0, 1000, 6, frame}, descriptor, 64);
  }
  // Passes 0x08 as the descriptor byte, beyond the named choices, with a file size of zero.
  wireSeed("hello-over-the-size-limit", wire::Hello{}, 0x08);
  wireSeed("scheduled-output", wire::ScheduledOutput{id, 5, 1000});
  wireSeed("release", wire::Release{2});
  wireSeed("refusal", wire::Refusal{"too many connections"});
  wireSeed("watch-scheduled-output", wire::WatchScheduledOutput{13, id, 1});
}

void frameHeaderSeeds() {
  uint8_t header[orvanta::relay::frameHeaderBytes];
  orvanta::relay::writeValidHeader(header);
  // frame_header_fuzz's input: payload bytes per frame, plan length, plan, then the pipe.
  std::vector<uint8_t> one = {0, 0};
  one.insert(one.end(), header, header + sizeof header);
  write("frame_header_fuzz", "one-header", one);

  // Eight payload bytes per frame and a three-step plan that repeats: pieces of at most 5 bytes,
  // an interrupted read, then pieces of at most 16.
  std::vector<uint8_t> pieces = {8, 3, 5, 0, 16};
  for (int frame = 0; frame < 2; ++frame) {
    pieces.insert(pieces.end(), header, header + sizeof header);
    // Each frame's payload is eight copies of its own byte, 0x40 then 0x41, so reading the wrong
    // frame's payload shows up.
    pieces.insert(pieces.end(), 8, static_cast<uint8_t>(0x40 + frame));
  }
  write("frame_header_fuzz", "two-frames-in-pieces", pieces);

  // The plan is a 3-byte piece, then a failed read, over a header cut to 10 bytes. The first read
  // gets 3 bytes and the second fails, so the exact read reports -1; the pipe pass also expects
  // -1, since 10 is less than the 16 header bytes.
  std::vector<uint8_t> truncated = {0, 2, 3, 0xFF};
  truncated.insert(truncated.end(), header, header + 10);
  write("frame_header_fuzz", "truncated-after-a-failed-read", truncated);
}

void stateFileSeeds() {
  // The directory state_file_fuzz checks paths against.
  const std::string dir = "/home/user/.local/state/orvanta-sysext";
  const std::string identifier = "com.orvanta.desktop.camera";
  // Every installed and staged path below is built from this prefix, so each one lies inside dir.
  const std::string copies = dir + "/extensions/" + identifier;
  sysext::Database database;
  database.developerMode = true;
  sysext::Record& installed = database.extensions[identifier];
  installed.version = "1.0.0";
  installed.state = sysext::stateEnabled;
  installed.approval = sysext::approvalApproved;
  installed.installedPath = copies + "/1.0.0";
  installed.executable = copies + "/1.0.0/Contents/MacOS/orvanta-lens";
  // A newer staged copy beside the installed one, so the seed fills both sets of path fields.
  installed.stagedPath = copies + "/1.0.1";
  installed.stagedVersion = "1.0.1";
  installed.stagedExecutable = copies + "/1.0.1/Contents/MacOS/orvanta-lens";
  installed.supervisorPid = 4242;
  installed.extensionPid = 4243;
  installed.lastExit = "exited with status 0";
  // A second record with no paths, still pending approval and marked to remove its staged copy.
  sysext::Record& waiting = database.extensions["com.example.other-camera"];
  waiting.version = "2.0";
  waiting.state = sysext::stateWaitingForUser;
  waiting.approval = sysext::approvalPending;
  waiting.removeStaged = true;

  std::string text = sysext::serializeDatabase(database);
  // Checked with the same parser and directory before it is written; a seed that fails is still
  // written but makes the exit status 1.
  if (!sysext::parseDatabase(text, dir)) {
    std::fprintf(stderr, "fuzz_seeds: the state file seed does not parse\n");
    ok = false;
  }
  write("state_file_fuzz", "two-extensions.json", std::vector<uint8_t>(text.begin(), text.end()));
  // Small, with one-letter copies: a short edit away from every lexical trap.
  std::string copies2 = dir + "/extensions/org.example.x/";
  std::string shortNames = "{\"extensions\":{\"org.example.x\":{\"installedPath\":\"" + copies2 + "a\",\"executable\":\"" +
                           copies2 + "a/Contents/MacOS/b\"}}}";
  write("state_file_fuzz", "short-names.json", std::vector<uint8_t>(shortNames.begin(), shortNames.end()));
  // A copy whose name starts with a dot is still a plain name.
  std::string staged = "{\"extensions\":{\"org.example.x\":{\"stagedPath\":\"" + copies2 + ".c\"}}}";
  write("state_file_fuzz", "staged-only.json", std::vector<uint8_t>(staged.begin(), staged.end()));
  // A default database, serialized, gives the smallest input the serializer can produce.
  std::string empty = sysext::serializeDatabase(sysext::Database{});
  write("state_file_fuzz", "empty.json", std::vector<uint8_t>(empty.begin(), empty.end()));
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the corpus root; anything else exits with 2 before anything is written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus directory>\n");
    return 2;
  }
  // Must be set before the seed writers run, since write builds every path from it.
  root = argv[1];
  wireSeeds();
  frameHeaderSeeds();
  stateFileSeeds();
  // 0 only when every write succeeded and the state file seed parsed.
  return ok ? 0 : 1;
}
