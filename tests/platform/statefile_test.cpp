// The state file is input, not truth: any process of the user can write it
// and it outlives reboots. Wrong or foreign content is refused with the
// field named and kept aside; paths outside the extension's directory are
// refused; pids stored in it are never signalled; the temporary written
// beside it never follows a symlink. Also the extension's capped log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/systemextensions/ExtensionLog.h"
#include "platform/systemextensions/ExtensionService.h"
#include "platform/systemextensions/Files.h"
#include "platform/systemextensions/Processes.h"
#include "platform/systemextensions/Store.h"
#include "tests/platform/StateTesting.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace state_testing;

// A database as the service writes it, with one installed extension.
json validFile() {
  // Every field is set: staged ones empty and pids zero. A case below can then change one field
  // and know the rest pass. installedPath and executable come from the test helpers, so their
  // checks succeed.
  json record = {{"version", "1"},
                 {"state", sysext::stateEnabled},
                 {"approval", sysext::approvalApproved},
                 {"installedPath", copyDir()},
                 {"executable", executable()},
                 {"stagedPath", ""},
                 {"stagedVersion", ""},
                 {"stagedExecutable", ""},
                 {"removeStaged", false},
                 {"supervisorPid", 0},
                 {"extensionPid", 0},
                 {"lastExit", ""}};
  // The record sits under kIdentifier inside extensions, with developerMode beside it at the top
  // level. This is the shape the error paths below name, as in extensions["<id>"].field.
  return {{"developerMode", false}, {"extensions", {{kIdentifier, record}}}};
}

// stateDirectory() runs first so the directory exists. Binary mode lands NUL bytes and half
// documents byte for byte. A failed ASSERT returns only from this helper, and the calling test
// carries on.
void writeState(const std::string& text) {
  ASSERT_TRUE(sysext::stateDirectory().ok());
  std::ofstream(stateDir() + "/state.json", std::ios::binary) << text;
}

// Each case is either literal text or one change to validFile(). Both a plain read and a
// read-modify-write must refuse it, and each pass moves the file aside. Afterwards two copies with
// the exact text must exist, and a later update must start from an empty database while leaving
// both copies alone.
TEST(StateFile, ACorruptFileIsRefusedWithItsFieldNamedAndMovedAsideNeverReplaced) {
  using Change = std::function<void(json&)>;
  // entry returns a Change that overwrites one field of the kIdentifier record. It captures the
  // field name and the value by copy, so the lambda outlives this call.
  auto entry = [](const char* field, json value) -> Change {
    return [field, value](json& file) { file["extensions"][kIdentifier][field] = value; };
  };
  struct Case {
    const char* name;
    std::optional<std::string> text;  // the whole file, or
    Change change;                    // a change to a valid one
    std::string named;                // in the error
  };
  // This is the prefix every record-level message carries; with kIdentifier spelled in, an error
  // reads like extensions["<id>"].state: wants one of.
  const std::string record = std::string("extensions[\"") + kIdentifier + "\"]";
  const std::vector<Case> cases = {
      {"unparsable", "{\"developerMode\": tru", {}, "not JSON"},
      {"empty", "", {}, "not JSON"},
      {"an array", "[]", {}, "wants an object"},
      {"developerMode a string", {}, [](json& file) { file["developerMode"] = "yes"; }, "developerMode: wants true or false"},
      {"extensions a list", {}, [](json& file) { file["extensions"] = json::array(); }, "extensions: wants an object"},
      {"a record a number", {}, [](json& file) { file["extensions"][kIdentifier] = 7; }, record + ": wants an object"},
      {"an identifier that climbs out", {},
       [](json& file) { file["extensions"]["../../outside"] = json::object(); },
       "extensions[\"../../outside\"]: is not a reverse-DNS name"},
      {"a pid as a string", {}, entry("supervisorPid", "12"), record + ".supervisorPid: wants a whole number"},
      {"a negative pid", {}, entry("extensionPid", -1), record + ".extensionPid: wants a whole number from 0 to 4194304, not -1"},
      {"a pid past the limit", {}, entry("extensionPid", 99999999999), record + ".extensionPid: wants a whole number"},
      {"a fractional pid", {}, entry("supervisorPid", 12.5), record + ".supervisorPid: wants a whole number"},
      {"an unknown state", {}, entry("state", "running"), record + ".state: wants one of"},
      {"an unknown log level", {}, entry("logLevel", "verbose"), record + ".logLevel: wants one of"},
      {"approval a number", {}, entry("approval", 1), record + ".approval: wants a string"},
      {"removeStaged a string", {}, entry("removeStaged", "no"), record + ".removeStaged: wants true or false"},
      {"a version too long", {}, entry("version", std::string(300, '1')), record + ".version: is longer than 255 bytes"},
      {"installedPath outside", {}, entry("installedPath", "/tmp"), record + ".installedPath: \"/tmp\" lies outside"},
      {"installedPath climbing out", {}, [](json& file) {
         // executable is emptied as well, so the message expected is the one about installedPath
         // climbing out of the extension's directory.
         file["extensions"][kIdentifier]["installedPath"] = extensionDir() + "/..";
         file["extensions"][kIdentifier]["executable"] = "";
       }, record + ".installedPath: \"" + extensionDir() + "/..\" is not <copy>"},
      {"installedPath of another extension", {}, entry("installedPath", stateDir() + "/extensions/com.example.other/1"),
       record + ".installedPath: \"" + stateDir() + "/extensions/com.example.other/1\" lies outside"},
      {"installedPath beside the extension's directory, its name extended", {}, [](json& file) {
         // executable is emptied here too. This path only shares the extension directory's name as
         // a prefix, which must not count as lying inside it.
         file["extensions"][kIdentifier]["installedPath"] = extensionDir() + "-other";
         file["extensions"][kIdentifier]["executable"] = "";
       }, record + ".installedPath: \"" + extensionDir() + "-other\" lies outside"},
      {"executable beside the extension's directory, its name extended", {},
       entry("executable", extensionDir() + "-other/1-1-1/Contents/MacOS/camera"),
       record + ".executable: \"" + extensionDir() + "-other/1-1-1/Contents/MacOS/camera\" lies outside"},
      {"executable outside", {}, entry("executable", "/bin/sh"), record + ".executable: \"/bin/sh\" lies outside"},
      {"executable in another copy", {}, entry("executable", extensionDir() + "/2/Contents/MacOS/camera"),
       record + ".executable: not inside installedPath"},
      {"executable beside Contents/MacOS", {}, entry("executable", copyDir() + "/camera"),
       record + ".executable: \"" + copyDir() + "/camera\" is not <copy>/Contents/MacOS/<name>"},
      {"stagedExecutable without stagedPath", {}, entry("stagedExecutable", copyDir() + "/Contents/MacOS/camera"),
       record + ".stagedExecutable: not inside stagedPath"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with no state at all, so a copy moved aside by the previous case cannot be
    // counted here.
    clearState();
    json file = validFile();
    if (c.change) c.change(file);
    // dump(2) writes the changed document indented. The literal cases bypass JSON entirely, which
    // is how unparsable and empty input are reached.
    const std::string text = c.text ? *c.text : file.dump(2);
    // Read, and read-modify-write: each refuses it, names the field, and
    // moves the file aside intact.
    for (bool writing : {false, true}) {
      SCOPED_TRACE(writing ? "update" : "read");
      // The file is written again for each pass because the previous pass moved it aside.
      writeState(text);
      os::Status outcome;
      if (writing) {
        // The change itself is harmless; the update must still fail because the file it would
        // start from is refused.
        outcome = sysext::update([](sysext::Database& database) { database.developerMode = true; });
      } else if (auto read = sysext::read(); !read) {
        // Only a failed read sets outcome; a read that succeeds leaves it default-constructed.
        outcome = read.error();
      }
      if (outcome.ok()) {
        ADD_FAILURE() << "accepted";
        continue;
      }
      std::string said = outcome.error().describe();
      // The message starts with the file's path and the field's complaint, then says where the
      // file went.
      EXPECT_NE(said.find(stateDir() + "/state.json: " + c.named), std::string::npos) << said;
      EXPECT_NE(said.find("moved aside to " + stateDir() + "/state.json.corrupt-"), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(stateDir() + "/state.json")) << "never read as empty and written over";
    }
    // There is one copy per pass, so the two moves must pick distinct names, and each copy holds
    // the original text unchanged.
    auto aside = besideState("state.json.corrupt-");
    ASSERT_EQ(aside.size(), 2u);
    for (const auto& kept : aside) EXPECT_EQ(contents(kept), text) << kept;
    // What comes next starts afresh, and leaves what was kept alone.
    ASSERT_TRUE(sysext::update([](sysext::Database& database) { database.developerMode = true; }).ok());
    // No whole state was ever written in this case, so the update above built on an empty
    // database: the read shows developerMode set and no extensions.
    auto database = sysext::read();
    ASSERT_TRUE(database.ok()) << database.error().describe();
    EXPECT_TRUE(database.value().developerMode);
    EXPECT_TRUE(database.value().extensions.empty());
    EXPECT_EQ(besideState("state.json.corrupt-").size(), 2u);
  }
}

// A torn or damaged write must not uninstall the camera: what the service
// last wrote whole stands in, for readers and writers alike, and the
// damaged file is still kept aside.
TEST(StateFile, ADamagedFileFallsBackToTheLastStateWrittenWhole) {
  struct Case {
    const char* name;
    std::string damage;  // what the state file holds after the fault; "-" for no file at all
  };
  // The torn case keeps the first 40 bytes of a valid indented file, so the JSON stops
  // mid-document. A file of NUL bytes or an empty file are refused just the same.
  const std::vector<Case> cases = {
      {"torn in the middle", validFile().dump(2).substr(0, 40)},
      {"zeroed by a power cut", std::string(64, '\0')},
      {"empty", ""},
      {"moved aside by another reader", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    // One successful update writes the whole state that the damage is then measured against. Later
    // reads are expected to fall back to it.
    ASSERT_TRUE(sysext::update([](sysext::Database& database) {
                  database.developerMode = true;
                  database.extensions[kIdentifier].version = "7";
                  database.extensions[kIdentifier].approval = sysext::approvalApproved;
                }).ok());
    // "-" removes the file outright, which is the case where another reader already moved it
    // aside; otherwise the damage replaces the file's bytes.
    if (c.damage == "-") {
      fs::remove(stateDir() + "/state.json");
    } else {
      writeState(c.damage);
    }
    // The read must succeed with the values of the last whole write, developerMode and version 7,
    // instead of refusing or returning empty.
    auto read = sysext::read();
    ASSERT_TRUE(read.ok()) << read.error().describe();
    EXPECT_TRUE(read.value().developerMode);
    ASSERT_EQ(read.value().extensions.count(kIdentifier), 1u);
    EXPECT_EQ(read.value().extensions.at(kIdentifier).version, "7");
    // A writer builds on it and puts the state file back whole.
    ASSERT_TRUE(sysext::update([](sysext::Database& database) { database.extensions[kIdentifier].state = sysext::stateEnabled; }).ok());
    // The update above builds on the fallback. parseDatabase then reads the file's bytes directly,
    // so a whole file on disk is proven and no fallback inside read() can hide a torn one.
    auto written = sysext::parseDatabase(contents(stateDir() + "/state.json"), stateDir());
    ASSERT_TRUE(written.ok()) << written.error().describe();
    EXPECT_TRUE(written.value().developerMode);
    EXPECT_EQ(written.value().extensions.at(kIdentifier).version, "7");
    EXPECT_EQ(written.value().extensions.at(kIdentifier).state, sysext::stateEnabled);
    // A damaged file is still moved aside once; a missing file leaves nothing to keep.
    EXPECT_EQ(besideState("state.json.corrupt-").size(), c.damage == "-" ? 0u : 1u);
  }
}

// An installed copy on disk and its record, with what only the state file
// knows (developer mode, the log level); the state as read afterwards.
sysext::Database installWithState() {
  // installFake lays down the copy and its record; stateOnlyFields adds values that a rebuild
  // cannot recover from the copy. A failed read is reported by EXPECT and yields an empty
  // Database, so the caller's ASSERT on the record stops the case.
  installFake("", {.stateOnlyFields = true});
  auto database = sysext::read();
  EXPECT_TRUE(database.ok());
  return database.ok() ? database.value() : sysext::Database{};
}

// Both files lost to one fault must not lose the camera: once neither can be
// read, a read rebuilds the record from the installed copy (never an empty
// state, and never silently), a writer keeps it, and restore() puts back
// what the caller last read.
TEST(StateFile, WithBothFilesLostTheInstalledCopyIsRebuiltNeverReadAsEmpty) {
  struct Case {
    const char* name;
    std::string live;      // "-" for no file
    std::string lastGood;  // "-" for no file, "->" for a symlink to a whole state
  };
  // These are the first 40 bytes of a valid indented file, JSON cut off mid-document.
  const std::string torn = validFile().dump(2).substr(0, 40);
  const std::vector<Case> cases = {
      {"both corrupt", "{\"developerMode\": tru", "{\"developerMode\": tru"},
      {"both torn", torn, torn},
      {"the last good copy a symlink", "{\"developerMode\": tru", "->"},
      {"the last good copy absent, the state corrupt", "[]", "-"},
      {"the state torn, the last good copy zeroed", torn, std::string(64, '\0')},
      {"the state absent, the last good copy corrupt", "-", "[]"},
      {"both absent", "-", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs twice from a fresh install: once recovering through restore(), once through
    // an ordinary update.
    for (bool restoring : {true, false}) {
      SCOPED_TRACE(restoring ? "restored" : "updated");
      clearState();
      // This is what the caller last read before the loss; restore() is later asked to write
      // exactly this back.
      const sysext::Database remembered = installWithState();
      ASSERT_EQ(remembered.extensions.count(kIdentifier), 1u);
      const std::string live = stateDir() + "/state.json";
      const std::string lastGood = stateDir() + "/state.json.last-good";
      // The symlink's target lives under stateRoot, outside the state directory, so any write
      // through the link would show in it.
      const std::string planted = stateRoot() + "/planted.json";
      // Both files are removed first, so "-" means absent and the other cases write their damage
      // into a fresh file.
      fs::remove(live);
      fs::remove(lastGood);
      if (c.live != "-") std::ofstream(live, std::ios::binary) << c.live;
      if (c.lastGood == "->") {
        // A whole serialized state behind a symlink must not be loaded: the read below is still
        // expected to rebuild.
        std::ofstream(planted) << sysext::serializeDatabase(remembered);
        fs::create_symlink(planted, lastGood);
      } else if (c.lastGood != "-") {
        std::ofstream(lastGood, std::ios::binary) << c.lastGood;
      }
      // A damaged state file is refused once, as it always was; it is then aside.
      (void)sysext::read();
      // The first read's result is discarded; where the live file is damaged, that read refuses it
      // and moves it aside. stderr is captured only around the second read, which must announce
      // the rebuild with the identifier.
      testing::internal::CaptureStderr();
      auto later = sysext::read();
      std::string said = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(later.ok()) << later.error().describe();
      // rebuilt marks a database derived from the installed copies; the update branch below
      // expects it false once a whole state is written.
      EXPECT_TRUE(later.value().rebuilt);
      ASSERT_EQ(later.value().extensions.count(kIdentifier), 1u) << "never read as empty";
      const sysext::Record& record = later.value().extensions.at(kIdentifier);
      // The rebuilt record comes from the installed copy: its directory and executable, version
      // "1", enabled and approved.
      EXPECT_EQ(record.installedPath, copyDir());
      EXPECT_EQ(record.executable, executable());
      EXPECT_EQ(record.version, "1");
      EXPECT_EQ(record.state, sysext::stateEnabled);
      EXPECT_EQ(record.approval, sysext::approvalApproved);
      EXPECT_NE(said.find(std::string("rebuilt from the installed copies: ") + kIdentifier), std::string::npos) << said;

      if (restoring) {
        // restore() returns whether it wrote. Here it must write, and a later read must equal
        // remembered field for field, including what only the state file knew.
        auto restored = sysext::restore(remembered);
        ASSERT_TRUE(restored.ok()) << restored.error().describe();
        EXPECT_TRUE(restored.value());
        auto after = sysext::read();
        ASSERT_TRUE(after.ok());
        EXPECT_TRUE(after.value() == remembered) << sysext::serializeDatabase(after.value());
        // With whole files back, restore() finds nothing rebuilt to replace and returns false.
        EXPECT_FALSE(sysext::restore(remembered).value()) << "nothing is left to restore";
      } else {
        // An ordinary update on the rebuilt state writes it whole. The next read is then no longer
        // rebuilt and keeps the installed path.
        ASSERT_TRUE(sysext::update([](sysext::Database& database) { database.extensions[kIdentifier].lastExit = "x"; }).ok());
        auto after = sysext::read();
        ASSERT_TRUE(after.ok());
        EXPECT_FALSE(after.value().rebuilt);
        ASSERT_EQ(after.value().extensions.count(kIdentifier), 1u);
        EXPECT_EQ(after.value().extensions.at(kIdentifier).installedPath, copyDir());
      }
      // Both files are whole again, and the last good copy is a file of its own.
      for (const std::string& path : {live, lastGood}) {
        // symlink_status does not follow links, so a last-good name still pointing at the planted
        // file would fail is_regular_file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
        EXPECT_TRUE(sysext::parseDatabase(contents(path), stateDir()).ok()) << path;
      }
      if (c.lastGood == "->") {
        EXPECT_EQ(contents(planted), sysext::serializeDatabase(remembered)) << "the symlink's target is untouched";
      }
    }
  }
}

// Which copy stands for an extension once both files are lost.
TEST(StateFile, TheRebuiltRecordIsTheRunningCopyElseTheNewestWholeOne) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string installedPath;  // "" for no record
    std::string version;
  };
  // The newer sorts first by name, so only the time tells them apart.
  const std::string older = extensionDir() + "/9-1-1";
  // In these cases the version comes from the copy's directory name, "9-1-1" giving "9", unless an
  // Info.plist names one.
  const std::string newer = extensionDir() + "/10-1-1";
  // copy makes a minimal installed copy: one executable under Contents/MacOS and, when given, an
  // Info.plist.
  auto copy = [](const std::string& path, const std::string& name, std::optional<std::string> plist = {}) {
    fs::create_directories(path + "/Contents/MacOS");
    std::ofstream(path + "/Contents/MacOS/" + name) << "#!/bin/sh\n";
    if (plist) std::ofstream(path + "/Contents/Info.plist") << *plist;
  };
  // age sets a directory's modification time back by whole hours. older gets two and newer one, so
  // newer wins on time alone.
  auto age = [](const std::string& path, int hours) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
  };
  auto both = [=] {
    copy(older, "camera");
    copy(newer, "camera");
    age(older, 2);
    age(newer, 1);
  };
  // A lock on the older copy's executable, taken here: only its name matters.
  std::optional<os::UniqueFd> held;
  const std::vector<Case> cases = {
      {"the newest of two", both, newer, "10"},
      {"the one the running extension names, though older", [&] {
         // A live holder of the extension lock, named as this process running the older copy's
         // executable, outranks the newer copy's time.
         both();
         std::string lockPath = extensionDir() + "/" + sysext::extensionLockName;
         auto lock = sysext::takeLock(lockPath);
         ASSERT_TRUE(lock.ok());
         ASSERT_TRUE(sysext::nameHolder(lock.value().get(), lockPath, ::getpid(), older + "/Contents/MacOS/camera").ok());
         held = std::move(lock.value());
       }, older, "9"},
      {"the newer a symlink, not a copy", [=] {
         // newer is a directory symlink into stateRoot. A candidate reached through a link is
         // skipped, so the older copy stands.
         copy(older, "camera");
         copy(stateRoot() + "/outside", "camera");
         fs::create_directory_symlink(stateRoot() + "/outside", newer);
       }, older, "9"},
      {"the newer's executable a symlink", [=] {
         // newer's executable is replaced by a link to the older one's. The copy is aged again so
         // time still favours it, leaving the link as the only reason to pass it over.
         both();
         fs::remove(newer + "/Contents/MacOS/camera");
         fs::create_symlink(older + "/Contents/MacOS/camera", newer + "/Contents/MacOS/camera");
         age(newer, 1);
       }, older, "9"},
      {"the newer without its executable", [=] {
         // Without an executable, the newer copy is passed over despite its time.
         both();
         fs::remove(newer + "/Contents/MacOS/camera");
         age(newer, 1);
       }, older, "9"},
      {"the newer with two executables and no Info.plist to name one", [=] {
         // A second file in Contents/MacOS with no Info.plist leaves the executable ambiguous, so
         // the newer copy is passed over.
         both();
         std::ofstream(newer + "/Contents/MacOS/helper") << "#!/bin/sh\n";
         age(newer, 1);
       }, older, "9"},
      {"named by its Info.plist", [=] {
         // The Info.plist's CFBundleExecutable picks lens over the other file, and its
         // CFBundleVersion gives the version 1.5.
         copy(older, "lens",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>lens</string>"
              "<key>CFBundleVersion</key><string>1.5</string></dict></plist>");
         copy(older, "other");
       }, older, "1.5"},
      {"no copy at all", [] { fs::create_directories(extensionDir()); }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    // Resetting held frees the lock a previous case took, so only the running-extension case sees
    // a holder; the reset after the loop does the same at the end.
    held.reset();
    ASSERT_TRUE(sysext::stateDirectory().ok());
    c.prepare();
    // clearState leaves no state.json, and a last-good copy holding only an open brace cannot be
    // parsed, so read() must rebuild.
    std::ofstream(stateDir() + "/state.json.last-good") << "{";
    auto read = sysext::read();
    ASSERT_TRUE(read.ok()) << read.error().describe();
    EXPECT_TRUE(read.value().rebuilt);
    auto found = read.value().extensions.find(kIdentifier);
    // The no-copy case has an empty extension directory: the database is still rebuilt, but holds
    // no record for the identifier.
    if (c.installedPath.empty()) {
      EXPECT_TRUE(found == read.value().extensions.end());
      continue;
    }
    ASSERT_TRUE(found != read.value().extensions.end());
    EXPECT_EQ(found->second.installedPath, c.installedPath);
    // Whichever copy wins, its executable must lie in that copy's Contents/MacOS.
    EXPECT_TRUE(found->second.executable.starts_with(c.installedPath + "/Contents/MacOS/")) << found->second.executable;
    EXPECT_EQ(found->second.version, c.version);
  }
  held.reset();
}

// A state its own reader would refuse never reaches the disk, so the last
// good copy cannot take it either.
TEST(StateFile, AnUpdateThatWouldNotReadBackWritesNothing) {
  clearState();
  installWithState();
  const std::string live = contents(stateDir() + "/state.json");
  const std::string lastGood = contents(stateDir() + "/state.json.last-good");
  // Setting installedPath to /tmp gives a record the reader refuses as lying outside the
  // extension's directory. update must refuse it with "would not read back".
  auto written = sysext::update([](sysext::Database& database) { database.extensions[kIdentifier].installedPath = "/tmp"; });
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().describe().find("would not read back"), std::string::npos) << written.error().describe();
  // Neither the live file nor the last-good copy changed by a byte, and the next read is an
  // ordinary one, not a rebuild.
  EXPECT_EQ(contents(stateDir() + "/state.json"), live);
  EXPECT_EQ(contents(stateDir() + "/state.json.last-good"), lastGood);
  auto read = sysext::read();
  ASSERT_TRUE(read.ok()) << read.error().describe();
  EXPECT_FALSE(read.value().rebuilt);
}

// A user who never installed anything: reading makes no directory and no file.
// A state home whose path holds a control character is refused with that
// reason before anything is made in it: the lock files that name what runs
// and the login entries could not carry it, and an activation waited for a
// camera it could not recognise.
TEST(StateFile, AStateHomeWithAControlCharacterIsRefusedAndNothingIsMade) {
  // Each path lies under XDG_RUNTIME_DIR/odd and contains one control character: a newline, a tab,
  // or DEL (0x7f).
  const std::string base = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/odd";
  for (const std::string& odd : {base + "/new\nline", base + "/tab\there", base + "/del\x7f"}) {
    SCOPED_TRACE(odd);
    // ScopedEnvironment sets XDG_STATE_HOME for this iteration, so stateDirectory() derives its
    // path from the odd directory.
    testing_support::ScopedEnvironment set{{"XDG_STATE_HOME", odd.c_str()}};
    auto dir = sysext::stateDirectory();
    ASSERT_FALSE(dir.ok()) << dir.value();
    EXPECT_NE(dir.error().describe().find("holds a control character"), std::string::npos) << dir.error().describe();
    // The refusal comes before anything is created, so the odd path must still not exist.
    EXPECT_FALSE(fs::exists(odd));
  }
}

// With no state at all, read() returns an empty, unrebuilt database. readRecord for an identifier
// with no record still succeeds, existingStateDirectory succeeds with no path, and stateRoot must
// not exist.
TEST(StateFile, ReadingMakesNothing) {
  clearState();
  auto read = sysext::read();
  ASSERT_TRUE(read.ok()) << read.error().describe();
  EXPECT_TRUE(read.value().extensions.empty());
  EXPECT_FALSE(read.value().rebuilt);
  EXPECT_TRUE(sysext::readRecord(kIdentifier).ok());
  auto dir = sysext::existingStateDirectory();
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(dir.value().has_value());
  EXPECT_FALSE(fs::exists(stateRoot())) << "nothing is made";
}

// Missing fields take their defaults and unknown fields are ignored. None of these files counts as
// corrupt, so nothing is moved aside.
TEST(StateFile, OlderFilesWithoutNewerFieldsAndFilesWithUnknownFieldsAreRead) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  const std::vector<Case> cases = {
      {"as written", [](json&) {}},
      {"no lastExit nor pids", [](json& file) {
         for (const char* field : {"lastExit", "supervisorPid", "extensionPid"}) file["extensions"][kIdentifier].erase(field);
       }},
      {"no developerMode nor extensions", [](json& file) { file = json::object(); }},
      {"a field it does not know", [](json& file) { file["extensions"][kIdentifier]["colour"] = "blue"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    json file = validFile();
    c.change(file);
    // dump() writes no indentation; the reader does not depend on layout.
    writeState(file.dump());
    auto database = sysext::read();
    ASSERT_TRUE(database.ok()) << database.error().describe();
    // The case that empties the document has no extensions to check; it need only read.
    if (file.contains("extensions")) {
      ASSERT_EQ(database.value().extensions.count(kIdentifier), 1u);
      EXPECT_EQ(database.value().extensions.at(kIdentifier).executable, executable());
    }
    EXPECT_TRUE(besideState("state.json.corrupt-").empty());
  }
}

TEST(StateFile, EveryFieldReadsBackAsWritten) {
  // parseDatabase touches no file: the directory only anchors the paths.
  const std::string dir = "/nowhere/orvanta-sysext";
  const std::string copies = dir + "/extensions/" + kIdentifier;
  sysext::Database database;
  database.developerMode = true;
  sysext::Record& record = database.extensions[kIdentifier];
  // Positional initialisation sets each field away from its default. One pid is 4194304, the upper
  // end the reader accepts, so the round trip covers that boundary.
  record = {"1.2", sysext::stateWaitingForRestart, sysext::approvalDenied, copies + "/old",
            copies + "/old/Contents/MacOS/camera", copies + "/new", "1.3", copies + "/new/Contents/MacOS/camera",
            true, 17, 4194304, "killed by signal 9", "debug"};
  // A second record with only lastExit set shows that default, empty paths pass the reader too.
  database.extensions["com.example.other"].lastExit = "exited with status 3";

  std::string text = sysext::serializeDatabase(database);
  auto read = sysext::parseDatabase(text, dir);
  ASSERT_TRUE(read.ok()) << read.error().describe() << "\n" << text;
  EXPECT_TRUE(read.value() == database) << text;
  // Serialising what was read gives the same text, so the output is stable and loses nothing.
  EXPECT_EQ(sysext::serializeDatabase(read.value()), text);
}

TEST(StateFile, WhatIsInTheWayOfTheTemporaryIsRemovedNeverFollowed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& temporary, const std::string& victim)> plant;
  };
  const std::vector<Case> cases = {
      {"a symlink to a file", [](const std::string& temporary, const std::string& victim) {
         std::ofstream(victim) << "victim";
         fs::create_symlink(victim, temporary);
       }},
      {"a symlink to nothing yet", [](const std::string& temporary, const std::string& victim) {
         fs::create_symlink(victim, temporary);
       }},
      {"a leftover file", [](const std::string& temporary, const std::string&) {
         std::ofstream(temporary) << "half a database";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    ASSERT_TRUE(sysext::stateDirectory().ok());
    // The victim sits in stateRoot, outside the state directory. The temporary is the name update
    // writes to before the rename.
    std::string victim = stateRoot() + "/victim";
    std::string temporary = stateDir() + "/state.json.new";
    c.plant(temporary, victim);
    // "(none)" stands for a victim that does not exist. The dangling-symlink case then checks that
    // nothing was created at the link's target.
    std::string before = fs::exists(victim) ? contents(victim) : "(none)";
    auto written = sysext::update([](sysext::Database& database) { database.developerMode = true; });
    ASSERT_TRUE(written.ok()) << written.error().describe();
    EXPECT_EQ(fs::exists(victim) ? contents(victim) : "(none)", before) << "the symlink's target is untouched";
    // After the update nothing, not even a symlink, remains at the temporary name. state.json must
    // be a regular file with mode 0600.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stateDir() + "/state.json")));
    struct stat status {};
    ASSERT_EQ(::stat((stateDir() + "/state.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(sysext::read().value().developerMode);
  }
}

// The calls that replace a file, in order, as the injected table sees them:
// what reaches the disk before the name changes, and the name change itself.
struct ReplacementCalls {
  // The hooks are captureless lambdas, so they reach the log and the directory through these
  // statics; the test sets both before installing the table.
  static inline std::vector<std::string>* log = nullptr;
  static inline std::string watched;  // the file's directory
  // name labels a descriptor by reading its /proc/self/fd link. The watched directory itself
  // becomes "the directory" and a file inside it its path after the directory. Anything else gets
  // an empty string, which the hooks do not log.
  static std::string name(int fd) {
    char path[64], target[512];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // readlink does not terminate the buffer, so the string is built from the returned length. A
    // failure gives "?", which matches no watched path.
    ssize_t length = ::readlink(path, target, sizeof target - 1);
    std::string file = length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
    if (file == watched) return "the directory";
    return file.starts_with(watched) ? file.substr(watched.size()) : "";
  }
  static os::Calls calls() {
    os::Calls table = os::systemCalls();
    table.write = [](int fd, const void* data, size_t size) {
      if (std::string file = name(fd); !file.empty()) log->push_back("write " + file);
      // Each hook records the call, then forwards to the real system table, so the file is really
      // written.
      return os::systemCalls().write(fd, data, size);
    };
    table.fsync = [](int fd) {
      if (std::string file = name(fd); !file.empty()) log->push_back("fsync " + file);
      return os::systemCalls().fsync(fd);
    };
    // A rename is logged only when its source is watched. The destination is cut at the same
    // length, since both lie in the watched directory here.
    table.rename = [](const char* from, const char* to) {
      if (std::string(from).starts_with(watched)) {
        log->push_back("rename " + std::string(from).substr(watched.size()) + " " +
                       std::string(to).substr(watched.size()));
      }
      return os::systemCalls().rename(from, to);
    };
    return table;
  }
};

// The order is the whole claim: data written and synced under state.json.new, then the rename,
// then a sync of the directory.
TEST(ReplaceFile, WritesAndSyncsTheFileBeforeTheRenameAndSyncsTheDirectoryAfter) {
  const std::string directory = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/replaced";
  fs::create_directories(directory);
  std::vector<std::string> log;
  ReplacementCalls::log = &log;
  ReplacementCalls::watched = directory;
  {
    // ScopedCalls installs the hooked table only within these braces, so the checks below run on
    // the real calls.
    os::ScopedCalls scoped(ReplacementCalls::calls());
    ASSERT_TRUE(sysext::files::replaceFile(directory + "/state.json", "{\"a\":1}"));
  }
  // A power cut after the rename then finds the new file whole; the
  // directory's sync makes the rename itself last.
  EXPECT_EQ(log, (std::vector<std::string>{"write /state.json.new", "fsync /state.json.new",
                                           "rename /state.json.new /state.json", "fsync the directory"}));
  EXPECT_EQ(contents(directory + "/state.json"), "{\"a\":1}");
}

// Identifiers need dot-separated labels of ASCII letters, digits and hyphens. The length cases put
// the limit at 128 characters: 64+1+63 passes and 64+1+64 fails.
TEST(ExtensionPaths, IdentifiersAreReverseDNSNames) {
  struct Case {
    std::string identifier;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"com.example.camera", true},   {"com.orvanta.desktop.camera", true}, {"a.b", true},
      {"Com.Example-2.cam-1", true},  {std::string(64, 'a') + "." + std::string(63, 'b'), true},
      {"", false},                    {"camera", false},                    {"--help", false},
      {"../x", false},                {"com..example", false},              {".com.example", false},
      {"com.example.", false},        {"com/example.camera", false},        {"com.example camera", false},
      {"com.exämple.camera", false},  {"com.example_camera.x", false},
      {std::string(64, 'a') + "." + std::string(64, 'b'), false},  // 129 characters
  };
  for (const Case& c : cases) {
    auto checked = sysext::checkIdentifier(c.identifier);
    EXPECT_EQ(checked.ok(), c.valid) << c.identifier;
    if (!checked.ok()) {
      EXPECT_NE(checked.error().describe().find("is not a reverse-DNS name"), std::string::npos);
      // An identifier the checker refuses also yields no extension directory, so it never becomes
      // a path.
      EXPECT_FALSE(sysext::extensionDirectory(c.identifier).ok()) << c.identifier;
    }
  }
}

TEST(ExtensionPaths, OnlyCopiesInTheExtensionsOwnDirectoryReachedWithoutASymlink) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string path;
    bool executable;
    std::string refusal;  // "" when accepted
  };
  // outside lies in stateRoot but not under the extension's directory. plantOutside gives it a
  // copy's shape, so only its place can refuse it.
  std::string outside = stateRoot() + "/outside";
  auto plantOutside = [outside] {
    fs::create_directories(outside + "/Contents/MacOS");
    std::ofstream(outside + "/Contents/MacOS/camera") << "#!/bin/sh\n";
  };
  // Refusals are matched by fragment. "lies outside" is for paths elsewhere and "is not <copy>"
  // for the wrong depth or for climbing. "lstat" is for a missing copy, and "not a directory" or
  // "not a regular file" names whichever component is a symlink.
  const std::vector<Case> cases = {
      {"the copy", [] {}, copyDir(), false, ""},
      {"its executable", [] {}, executable(), true, ""},
      {"outside", [] {}, outside, false, "lies outside"},
      {"a sibling whose name extends the identifier", [] { fs::create_directories(extensionDir() + "-other"); },
       extensionDir() + "-other", false, "lies outside"},
      {"an executable in such a sibling", [] { fs::create_directories(extensionDir() + "-other/Contents/MacOS"); },
       extensionDir() + "-other/Contents/MacOS/camera", true, "lies outside"},
      {"two levels down", [] {}, copyDir() + "/Contents", false, "is not <copy>"},
      {"a copy named ..", [] {}, extensionDir() + "/..", false, "is not <copy>"},
      {"an executable climbing out", [] {}, copyDir() + "/Contents/MacOS/../../../x", true, "is not <copy>"},
      {"a missing copy", [] {}, extensionDir() + "/2-2-2", false, "lstat"},
      {"a copy that is a symlink", [&] {
         plantOutside();
         fs::create_directory_symlink(outside, extensionDir() + "/linked");
       }, extensionDir() + "/linked/Contents/MacOS/camera", true, "not a directory: " + extensionDir() + "/linked"},
      {"an executable that is a symlink", [&] {
         plantOutside();
         fs::remove(executable());
         fs::create_symlink(outside + "/Contents/MacOS/camera", executable());
       }, executable(), true, "not a regular file: " + executable()},
      {"the extension's directory a symlink", [&] {
         plantOutside();
         fs::rename(extensionDir(), stateRoot() + "/moved");
         fs::create_directory_symlink(stateRoot() + "/moved", extensionDir());
       }, executable(), true, "not a directory: " + extensionDir()},
      {"the extensions directory a symlink", [&] {
         fs::rename(stateDir() + "/extensions", stateRoot() + "/moved");
         fs::create_directory_symlink(stateRoot() + "/moved", stateDir() + "/extensions");
       }, copyDir(), false, "not a directory: " + stateDir() + "/extensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    ASSERT_TRUE(sysext::stateDirectory().ok());
    // Every case starts from the valid copy and its executable; prepare then bends one part of it.
    fs::create_directories(copyDir() + "/Contents/MacOS");
    std::ofstream(executable()) << "#!/bin/sh\n";
    c.prepare();
    // The third argument says whether the path is an executable, checked as
    // <copy>/Contents/MacOS/<name>, or a copy directory.
    auto checked = sysext::checkInsideExtension(kIdentifier, c.path, c.executable);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().describe();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_NE(checked.error().describe().find(c.refusal), std::string::npos) << checked.error().describe();
    }
  }
}

// The state names live processes that are not the service's, as after a
// reboot or a crash: whatever is done, none of them is signalled.
TEST(StoredPids, AreNeverSignalledWithoutTheLockOfTheServicesProcess) {
  struct Case {
    const char* name;
    std::function<os::Status()> act;
  };
  const std::vector<Case> cases = {
      {"reset", [] { return sysext::resetAll(); }},
      {"removal", [] { return sysext::removeExtension(kIdentifier); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearState();
    // Two live Sleeper processes, whose pids the record and the lock files will name;
    // neverSignalled later checks that no signal reached either.
    Sleeper supervisorPid, extensionPid;
    ASSERT_GT(supervisorPid.pid(), 0);
    ASSERT_GT(extensionPid.pid(), 0);
    ASSERT_TRUE(sysext::stateDirectory().ok());
    fs::create_directories(copyDir() + "/Contents/MacOS");
    ASSERT_TRUE(sysext::update([&](sysext::Database& database) {
                  sysext::Record& record = database.extensions[kIdentifier];
                  record.installedPath = copyDir();
                  record.executable = executable();
                  record.supervisorPid = supervisorPid.pid();
                  record.extensionPid = extensionPid.pid();
                }).ok());
    // Stale lock files, held by nobody, naming them too.
    for (auto [name, pid] : {std::pair{sysext::supervisorLockName, supervisorPid.pid()},
                             std::pair{sysext::extensionLockName, extensionPid.pid()}}) {
      // These are plain files holding the pid, like lock files left after a crash, but no lock is
      // held on them.
      std::ofstream(extensionDir() + "/" + name) << pid << "\n";
    }
    // Both actions must succeed and remove the record and the extension's directory while leaving
    // both processes untouched.
    auto acted = c.act();
    ASSERT_TRUE(acted.ok()) << acted.error().describe();
    EXPECT_TRUE(supervisorPid.neverSignalled());
    EXPECT_TRUE(extensionPid.neverSignalled());
    EXPECT_EQ(sysext::read().value().extensions.count(kIdentifier), 0u);
    EXPECT_FALSE(fs::exists(extensionDir()));
  }
}

// The other side: a process that holds the lock and names itself is found,
// signalled, and stopped; one that does not is left alone.
TEST(StoredPids, TheHolderOfALockIsFoundAndStopped) {
  clearState();
  ASSERT_TRUE(sysext::stateDirectory().ok());
  fs::create_directories(extensionDir());
  std::string lockPath = extensionDir() + "/" + sysext::extensionLockName;

  // lockHolder on a path with no file reports no holder rather than an error.
  auto free = sysext::lockHolder(lockPath);
  ASSERT_TRUE(free.ok());
  EXPECT_FALSE(free.value().held) << "no file, no holder";
  // A stale file naming a live process that does not hold it.
  Sleeper stranger;
  // The file names a live process that holds no lock on it. The name alone must not make it the
  // holder: no signal is sent, and stopHolder still succeeds.
  std::ofstream(lockPath) << stranger.pid() << "\n";
  EXPECT_FALSE(sysext::lockHolder(lockPath).value().held);
  EXPECT_FALSE(sysext::signalHolder(lockPath, SIGTERM));
  EXPECT_TRUE(sysext::stopHolder(lockPath).ok());
  EXPECT_TRUE(stranger.neverSignalled());

  std::string script = stateRoot() + "/sleeper";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n";
  // owner_all makes the script executable so spawnHolding can run it.
  fs::permissions(script, fs::perms::owner_all);

  auto lock = sysext::takeLock(lockPath);
  ASSERT_TRUE(lock.ok()) << lock.error().describe();
  // spawnHolding starts the script with the lock passed along, so the child keeps it after the
  // parent's handle is reset below.
  auto child = sysext::spawnHolding(script, lock.value(), -1);
  ASSERT_TRUE(child.ok()) << child.error().describe();
  // nameHolder records the child's pid and executable for the held lock; lockHolder reads both
  // back below.
  ASSERT_TRUE(sysext::nameHolder(lock.value().get(), lockPath, child.value(), script).ok());
  lock.value().reset();  // only the child holds it now

  auto holder = sysext::lockHolder(lockPath);
  ASSERT_TRUE(holder.ok());
  EXPECT_TRUE(holder.value().held);
  EXPECT_EQ(holder.value().pid, child.value());
  EXPECT_EQ(holder.value().executable, script);
  // runningExtension finds the same child through the lock, by identifier.
  EXPECT_EQ(sysext::runningExtension(kIdentifier), child.value());
  EXPECT_FALSE(sysext::takeLock(lockPath).ok()) << "held by the child alone";

  // stopHolder sends SIGTERM first. waitpid then reaps the child, as this process is its parent,
  // and afterwards the lock is free.
  auto stopped = sysext::stopHolder(lockPath);
  ASSERT_TRUE(stopped.ok()) << stopped.error().describe();
  int status = 0;
  ASSERT_EQ(::waitpid(child.value(), &status, 0), child.value());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "asked politely first: " << status;
  EXPECT_FALSE(sysext::lockHolder(lockPath).value().held);
  EXPECT_EQ(sysext::runningExtension(kIdentifier), 0);
}

// The extension's output reaches the log line by line, each with the time
// and its level: the journal's "<N>" prefix read as the level, any other
// line marked as plain output, a line split across reads joined first.
TEST(ExtensionLog, EachLineOfTheExtensionsOutputCarriesTheTimeAndItsLevel) {
  ASSERT_TRUE(sysext::stateDirectory().ok());
  const std::string path = stateDir() + "/levels.log";
  fs::remove(path);
  sysext::ExtensionLog log(path);
  // Three writes split lines mid-word and mid-prefix. "plain" and " words" join into one line, and
  // "<6" and ">split prefix" join before the prefix is read. "<9>" is no level, so it stays as
  // output text.
  log.output("<3>camera service: refused\n<6>camera service: serves at /x\nplain");
  log.output(" words\n<7>debug line\n<9>not a level\n<6");
  log.output(">split prefix\nunfinished");
  // flushOutput emits the trailing "unfinished", which never got a newline.
  log.flushOutput();
  // note writes the service's own line at notice level, prefixed with orvanta-sysextd:.
  log.note("started pid 7");
  const std::vector<std::string> expected = {
      "error camera service: refused", "info camera service: serves at /x", "output plain words",
      "debug debug line",              "output <9>not a level",             "info split prefix",
      "output unfinished",             "notice orvanta-sysextd: started pid 7",
  };
  std::istringstream lines(contents(path));
  std::string line;
  for (const std::string& want : expected) {
    ASSERT_TRUE(std::getline(lines, line)) << "missing: " << want;
    // 2025-01-31T12:00:00.123Z, then the rest.
    ASSERT_GT(line.size(), 25u);
    // Index 4 holds the date's hyphen and 23 the Z that closes the time; the level and text start
    // at 25.
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[23], 'Z') << line;
    EXPECT_EQ(line.substr(25), want);
  }
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

TEST(ExtensionLog, IsCappedByMovingItToDotOneAndTheTailReachesBackIntoIt) {
  clearState();
  fs::create_directories(stateRoot());
  std::string path = stateRoot() + "/extension.log";
  constexpr size_t kCap = 100;
  sysext::ExtensionLog log(path, kCap);
  struct Step {
    std::string written;  // extension output
    std::string inLog;    // the log afterwards
    std::string inOlder;  // extension.log.1 afterwards
  };
  // forty is 39 letters, so each line with its newline is 40 bytes against a cap of 100.
  const std::string forty(39, 'a');
  // 40 + 40 = 80 fits. A third 40-byte line would make 120, so the log moves to .1 and the line
  // starts a new log; "d\n" brings it to 42. The 151-byte line alone passes the cap: only its last
  // 100 bytes, 99 e and the newline, are kept, and the 42-byte log replaces the old .1.
  const std::vector<Step> steps = {
      {forty + "\n", forty + "\n", ""},
      {"b" + forty.substr(1) + "\n", forty + "\n" + "b" + forty.substr(1) + "\n", ""},
      // 120 bytes would pass the cap: the log moves to .1 first.
      {"c" + forty.substr(1) + "\n", "c" + forty.substr(1) + "\n", forty + "\n" + "b" + forty.substr(1) + "\n"},
      {"d\n", "c" + forty.substr(1) + "\nd\n", forty + "\n" + "b" + forty.substr(1) + "\n"},
      // More than the cap at once keeps its end, and replaces the older .1.
      {std::string(150, 'e') + "\n", std::string(99, 'e') + "\n", "c" + forty.substr(1) + "\nd\n"},
  };
  for (const Step& step : steps) {
    log.append(step.written);
    EXPECT_EQ(contents(path), step.inLog);
    EXPECT_EQ(contents(path + ".1"), step.inOlder);
    // After every step the live log stays within the cap.
    EXPECT_LE(fs::file_size(path), kCap);
  }
  struct Tail {
    size_t lines;
    std::string expected;
  };
  const Tail tails[] = {
      {1, std::string(99, 'e') + "\n"},
      {2, "d\n" + std::string(99, 'e') + "\n"},
      {3, "c" + forty.substr(1) + "\nd\n" + std::string(99, 'e') + "\n"},
      {50, "c" + forty.substr(1) + "\nd\n" + std::string(99, 'e') + "\n"},
  };
  for (const Tail& tail : tails) {
    // logTail counts lines from the end of the live log and continues into .1 when the log has
    // fewer. One line is the e line, two and three reach into .1, and 50 returns just the three
    // lines both files hold.
    auto read = sysext::logTail(path, tail.lines);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), tail.expected) << tail.lines << " lines";
  }
  // A note goes through the same capped log, so the tail's last line is the service's own.
  log.note("started");
  EXPECT_TRUE(sysext::logTail(path, 1).value().ends_with(" orvanta-sysextd: started\n"));
  EXPECT_EQ(sysext::logTail(stateRoot() + "/none.log", 5).value(), "") << "no log, an empty tail";
}

}  // namespace
