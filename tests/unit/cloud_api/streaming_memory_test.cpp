/*
 * Sends and fetches a 64 MiB file through the cloud service and checks that the process grows by
 * less than 32 MiB meanwhile, which rules out holding the whole file. Memory is read from Linux's
 * /proc, and SHA-1 sums show that the content survived. Files, sums and answers are prepared
 * before the measurement starts, so that their own memory does not count.
 */
#include <QFile>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>

#include "support/anchored_files.h"
#include "cloud_api_fixture.h"

namespace {

using namespace cloud_test;

constexpr qint64 kFileSize = 64LL * 1024 * 1024;
// Half the file size: room for buffers and blocks in flight, but not for one full copy.
constexpr qint64 kAllowedGrowth = 32LL * 1024 * 1024;

// A field of /proc/self/status in bytes.
qint64 statusBytes(const std::string& field) {
  // A line reads like "VmRSS:    2048 kB". The number parser skips the blanks and stops at the
  // unit, so this gives 2048 * 1024 = 2097152. A missing field fails the test and returns 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << field << " missing in /proc/self/status";
  return 0;
}

// Peak resident memory from here on, measured against the current level.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current level
    start_ = statusBytes("VmRSS");
  }
  // VmHWM is the highest level since the reset, so a short peak counts even if its memory has been
  // freed by now.
  qint64 growth() const { return statusBytes("VmHWM") - start_; }

 private:
  qint64 start_;
};

// Hashes in pieces of 1 MiB, independently of the service's own sum; the first empty read ends the
// loop.
std::string sha1Of(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
  QByteArray chunk;
  while (!(chunk = file.read(1024 * 1024)).isEmpty()) EVP_DigestUpdate(context, chunk.constData(), chunk.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return QByteArray(reinterpret_cast<const char*>(digest), length).toHex().toStdString();
}

class StreamingMemoryTest : public CloudApiTest {
 protected:
  QString writePatternFile(const QString& relative) {
    const QString path = folder.file(relative);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    for (qint64 offset = 0; offset < kFileSize; offset += 1024 * 1024) {
      // The bytes depend on the offset, and the server builds its download from the same pattern,
      // so this file can serve as reference there.
      file.write(QByteArray::fromStdString(FakeHttpServer::patternBytes(offset, 1024 * 1024)));
    }
    return path;
  }
};

TEST_F(StreamingMemoryTest, UploadsA64MiBFileInBoundedMemory) {
  signIn();
  const QString path = writePatternFile(QStringLiteral("big.bin"));
  const std::string expectedSha1 = sha1Of(path);
  server.answer("POST", "/api/cloud/upload-url",
                ScriptedAnswer::json(200, Json{{"ok", true}, {"uploadUrl", server.url(QStringLiteral("/blob/big")).toStdString()},
                                               {"fileId", "f-big"}}));
  server.answer("PUT", "/blob/big", ScriptedAnswer::text(201, "", std::nullopt));
  server.answer("POST", "/api/cloud/upload-complete", ScriptedAnswer::json(200, Json{{"ok", true}}));

  const PeakMemory peak;
  const FerrolynCloudUploadResult result =
      runSync(service.uploadFile(std::nullopt, readableAt(path), QStringLiteral("big.bin"), QStringLiteral("application/octet-stream"),
                                 QStringLiteral("big.bin")));
  // The fake server keeps the start of every body it received.
  qint64 kept = 0;
  // The server runs in this process, so what it keeps would look like growth of the upload.
  // Capacity is counted, not size, because that is what was allocated.
  for (const RecordedRequest& request : server.requests()) kept += static_cast<qint64>(request.body.capacity());
  EXPECT_LT(peak.growth() - kept, kAllowedGrowth);

  EXPECT_EQ(result.sizeBytes, kFileSize);
  EXPECT_EQ(result.sha1.toStdString(), expectedSha1);
  // Blocks, at most a few of them in memory at once, and the list that
  // commits them: together every byte once.
  std::uint64_t sent = 0;
  for (const RecordedRequest& put : server.requestsTo("PUT", "/blob/big")) sent += put.bodySize;
  // Relies on the commit list being the last PUT. Its size is taken off the total, so a block sent
  // twice or left out shows as a difference from 64 MiB.
  const std::uint64_t list = server.requestsTo("PUT", "/blob/big").back().bodySize;
  EXPECT_EQ(sent - list, static_cast<std::uint64_t>(kFileSize));
}

TEST_F(StreamingMemoryTest, DownloadsA64MiBFileInBoundedMemory) {
  signIn();
  const QString reference = writePatternFile(QStringLiteral("reference.bin"));
  server.answer("POST", "/api/cloud/download-url",
                ScriptedAnswer::json(200, Json{{"ok", true}, {"downloadUrl", server.url(QStringLiteral("/blob/big")).toStdString()}}));
  ScriptedAnswer blob;
  blob.contentType = "application/octet-stream";
  // The server produces the body from its pattern while sending, so no 64 MiB string sits in the
  // measured process.
  blob.patternLength = kFileSize;
  server.answer("GET", "/blob/big", blob);

  const QString target = folder.file(QStringLiteral("down/big.bin"));
  AnchoredWrite out = newFileBelow(folder.path(), QStringLiteral("down/big.bin"));
  const PeakMemory peak;
  runSync(service.downloadFile(QStringLiteral("f-big"), out));
  EXPECT_LT(peak.growth(), kAllowedGrowth);

  EXPECT_EQ(QFileInfo(target).size(), kFileSize);
  EXPECT_EQ(sha1Of(target), sha1Of(reference));
}

}  // namespace
