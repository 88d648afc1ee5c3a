// The presence segment against segments that already sit under its key: one a killed instance
// left, one that another live name holds through a key collision, one that the same name holds
// in another temporary directory through a collision, and a live instance of the same name here.
#include "sim/presence_segment.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <QFile>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace brisel::sim {
namespace {

const QString NAME = QStringLiteral("Corva_GSL");

class PresenceSegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);  // where Qt puts the key files
  }
  void TearDown() override {
    remove_foreign_segment();
    if (saved_tmpdir_)
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  /// Puts a segment that is not ours under the key NAME's key file gives, attached when `live`.
  /// As with a real collision, the foreign segment's key file is a file of its own that stays
  /// (here a second link to the same inode), so the inode cannot be reused behind our back.
  void plant_foreign_segment(bool live, const std::string& content) {
    const auto foreign_key_file = dir_.path() / "foreign_key";
    std::ofstream(foreign_key_file).close();
    const QString key_file = QSharedMemory(NAME).nativeKey();
    ASSERT_EQ(::link(foreign_key_file.c_str(), QFile::encodeName(key_file).constData()), 0) << std::strerror(errno);
    const key_t key = ::ftok(foreign_key_file.c_str(), 'Q');
    ASSERT_NE(key, -1);
    foreign_id_ = ::shmget(key, content.size(), IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_NE(foreign_id_, -1) << std::strerror(errno);
    if (live) {
      foreign_address_ = ::shmat(foreign_id_, nullptr, 0);
      ASSERT_NE(foreign_address_, reinterpret_cast<void*>(-1));
      std::memcpy(foreign_address_, content.data(), content.size());
    }
  }

  void remove_foreign_segment() {
    if (foreign_address_) ::shmdt(foreign_address_);
    if (foreign_id_ != -1) ::shmctl(foreign_id_, IPC_RMID, nullptr);
    std::filesystem::remove(dir_.path() / "foreign_key");
    foreign_id_ = -1;
    foreign_address_ = nullptr;
  }

  bool foreign_segment_exists() const {
    shmid_ds info{};
    return ::shmctl(foreign_id_, IPC_STAT, &info) == 0;
  }

  /// What the client library's presence check sees: a name is present when it cannot be created.
  static bool name_present() {
    QSharedMemory probe(NAME);
    if (probe.create(1)) {
      probe.detach();
      return false;
    }
    return true;
  }

  testing::TempDir dir_;
  std::optional<std::string> saved_tmpdir_;
  int foreign_id_ = -1;
  void* foreign_address_ = nullptr;
};

/// What an instance writes into its segment: 16 bytes of its name, then its key file's path.
std::string signature(const std::string& name, const std::string& key_file) {
  std::string bytes(16 + 1024, '\0');
  bytes.replace(0, name.size(), name);
  bytes.replace(16, key_file.size(), key_file);
  return bytes;
}

TEST_F(PresenceSegmentTest, TakesTheNameOverASegmentAlreadyUnderItsKey) {
  struct Case {
    const char* what;
    bool live;
    std::string content;
  };
  const std::string elsewhere = "/elsewhere/" + QSharedMemory(NAME).nativeKey().section('/', -1).toStdString();
  const Case cases[] = {
      {"left by a killed process", false, "Corva_QV70"},
      {"held by another live name", true, signature("Corva_QV70", "/elsewhere/qipc_sharedmemory_CorvaQV70")},
      {"held by the same name in another temporary directory", true, signature(NAME.toStdString(), elsewhere)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plant_foreign_segment(c.live, c.content);
    {
      PresenceSegment segment(NAME);
      QString error;
      EXPECT_EQ(segment.take(&error), PresenceSegment::Outcome::Held) << error.toStdString();
      EXPECT_TRUE(name_present());
      // A live segment of another name is left alone; an abandoned one is cleared away.
      EXPECT_EQ(foreign_segment_exists(), c.live);
    }
    EXPECT_FALSE(name_present());
    remove_foreign_segment();
  }
}

TEST_F(PresenceSegmentTest, ALiveInstanceOfTheSameNameKeepsIt) {
  PresenceSegment first(NAME);
  QString error;
  ASSERT_EQ(first.take(&error), PresenceSegment::Outcome::Held) << error.toStdString();

  PresenceSegment second(NAME);
  EXPECT_EQ(second.take(&error), PresenceSegment::Outcome::HeldByAnother);
  EXPECT_EQ(error, QStringLiteral("another application already runs as Corva_GSL"));
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(second.held());

  first.release();
  EXPECT_FALSE(name_present());
  EXPECT_EQ(second.take(&error), PresenceSegment::Outcome::Held);
}

}  // namespace
}  // namespace brisel::sim
