/*
 * Checks how large files go up in blocks, first the pure helpers for layout, ids, URLs and the
 * block list, then whole uploads against the fake store. An upload asks for a signed URL, sends
 * the blocks, commits them with a list and then confirms to the service. The store's status
 * decides what follows a refusal: some codes lead to one PUT of the whole file, others fail the
 * upload. The upload tests sort the recorded PUTs by query, since all three kinds go to one path.
 */
#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <set>

#include "cloud_api_fixture.h"
#include "services/blob_block_upload.h"
#include "support/anchored_files.h"

namespace {

using namespace cloud_test;

// 64 bits wide so that products in the tables, such as 1024 * 1024 * kMiB, do not overflow an int.
constexpr qint64 kMiB = 1024 * 1024;

// --- layout and ids ---

struct LayoutCase {
  const char* name;
  qint64 size;
  qint64 blockSize;  // 0: one PUT
  std::size_t count;
  // Not looked at in rows whose blockSize is 0, as the test returns before using it.
  qint64 lastLength;
};

// The layout is plain arithmetic, so no server or service is set up.
class BlockLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BlockLayoutTest, CutsTheFileIntoWholeBlocksAndOneRest) {
  const LayoutCase& c = GetParam();
  const std::optional<BlockLayout> layout = blockLayoutFor(c.size);
  if (c.blockSize == 0) {
    EXPECT_FALSE(layout);
    return;
  }
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->size, c.size);
  EXPECT_EQ(layout->blockSize, c.blockSize);
  EXPECT_EQ(layout->count, c.count);
  EXPECT_LE(layout->count, kMaxBlocks);
  EXPECT_EQ(layout->lengthOf(layout->count - 1), c.lastLength);
  // Offset plus length of the last block must land exactly on the end of the file, which rules out
  // a gap or an overrun.
  EXPECT_EQ(layout->offsetOf(layout->count - 1) + layout->lengthOf(layout->count - 1), c.size);
  EXPECT_EQ(layout->lengthOf(0), std::min(c.size, c.blockSize));
}

// Four blocks of 4 MiB put the threshold at 16 MiB, and one byte more opens a fifth block of
// length 1. The block size grows when 50,000 blocks no longer suffice: one TiB is 1,048,576 MiB,
// which needs 20.97 MiB per block, rounded up to 21. That gives 49,932 full blocks (1,048,572 MiB)
// and a rest of 4 MiB.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockLayoutTest,
    ::testing::Values(LayoutCase{"Empty", 0, 0, 0, 0},
                      LayoutCase{"JustBelowTheThreshold", kBlockUploadThreshold - 1, 0, 0, 0},
                      LayoutCase{"AtTheThreshold", kBlockUploadThreshold, 4 * kMiB, 4, 4 * kMiB},
                      LayoutCase{"OneByteOver", kBlockUploadThreshold + 1, 4 * kMiB, 5, 1},
                      LayoutCase{"OneGibibyte", 1024 * kMiB, 4 * kMiB, 256, 4 * kMiB},
                      LayoutCase{"MostBlocksOfFourMiB", 50'000 * 4 * kMiB, 4 * kMiB, 50'000, 4 * kMiB},
                      // One byte more needs blocks of 5 MiB.
                      LayoutCase{"OneByteOverMostBlocks", 50'000 * 4 * kMiB + 1, 5 * kMiB, 40'001, 1},
                      LayoutCase{"OneTebibyte", 1024 * 1024 * kMiB, 21 * kMiB, 49'933, 1024 * 1024 * kMiB - 49'932 * 21 * kMiB}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The text a block id stands for.
QByteArray idText(const QByteArray& id) { return QByteArray::fromBase64(id, QByteArray::AbortOnBase64DecodingErrors); }

TEST(BlockIdTest, IdsOfOneUploadHaveOneLengthAndNameTheirIndex) {
  const QByteArray tag = newUploadTag();
  EXPECT_EQ(tag.size(), 24);
  // Two uploads must not share a tag, or their blocks could be taken for each other's.
  EXPECT_NE(tag, newUploadTag());
  std::set<QByteArray> ids;
  // The indices cover one to five digits, where an unpadded number would change the length of the
  // id.
  for (std::size_t index : {0u, 1u, 9u, 10u, 12'345u, 49'999u}) {
    const QByteArray id = blockId(tag, index);
    EXPECT_EQ(id.size(), blockId(tag, 0).size()) << index;
    EXPECT_LE(idText(id).size(), 64) << "the store takes ids of at most 64 bytes";
    // 24 characters of tag, a dash and five digits make 30 bytes, for instance index 9 as "00009".
    // 30 divides by 3, so the base64 form is 40 characters without padding.
    EXPECT_EQ(idText(id), tag + '-' + QByteArray::number(static_cast<qulonglong>(index)).rightJustified(5, '0'));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 6u);
}

struct UrlCase {
  const char* name;
  const char* url;
  const char* expected;  // with ID for the percent-encoded block id
};

class BlockUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BlockUrlTest, AddsTheBlockToTheQueryAndKeepsTheSignature) {
  // "~~~" encodes to "fn5+" and "???" to "Pz8/": both need encoding in a query.
  for (const QByteArray& tag : {QByteArray("~~~~~~"), QByteArray("??????")}) {
    const QByteArray id = blockId(tag, 3);
    // Strict parsing keeps the percent escapes of the given URL, which the signature depends on.
    const QUrl url = putBlockUrl(QUrl::fromEncoded(GetParam().url, QUrl::StrictMode), id);
    QByteArray expected(GetParam().expected);
    // The replacement is case-sensitive, so the "id" inside "blockid" stays untouched.
    expected.replace("ID", id.toPercentEncoding());
    EXPECT_EQ(url.toEncoded(), expected);
    EXPECT_TRUE(url.toEncoded().contains("%2B") || url.toEncoded().contains("%2F")) << "base64 signs are encoded";
    // Reads the id back as a receiver would: the part after the last equals sign, percent-decoded.
    // A plus left unencoded could be taken for a space there.
    EXPECT_EQ(QByteArray::fromPercentEncoding(url.query(QUrl::FullyEncoded).section('=', -1).toUtf8()), id);
  }
}

// The separator depends on what is there: "&" after a query, "?" without one, and no stray "&"
// after a bare "?". The escapes in sig must come out as they went in, since decoding %2B would
// change the signature.
INSTANTIATE_TEST_SUITE_P(
    Urls, BlockUrlTest,
    ::testing::Values(
        UrlCase{"Signed", "https://acc.blob.example/c/b%20x?sv=2020-12-06&sp=c&sig=a%2Bb%2F%3D",
                "https://acc.blob.example/c/b%20x?sv=2020-12-06&sp=c&sig=a%2Bb%2F%3D&comp=block&blockid=ID"},
        UrlCase{"NoQuery", "http://127.0.0.1:1/c/b", "http://127.0.0.1:1/c/b?comp=block&blockid=ID"},
        UrlCase{"EmptyQuery", "http://127.0.0.1:1/c/b?", "http://127.0.0.1:1/c/b?comp=block&blockid=ID"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(BlockListTest, CommitsTheBlocksInOrder) {
  // A fixed tag of the same length as a generated one makes the body predictable.
  const QByteArray tag("0123456789abcdef01234567");
  EXPECT_EQ(blockListBody(tag, 2), R"(<?xml version="1.0" encoding="utf-8"?><BlockList><Latest>)" + blockId(tag, 0) +
                                       "</Latest><Latest>" + blockId(tag, 1) + "</Latest></BlockList>");
}

// --- uploads in blocks ---

// 5 whole blocks and a rest that is not a multiple of anything.
constexpr qint64 kBigSize = kBlockUploadThreshold + 4 * kMiB + 2 * kMiB + 123;

QByteArray sha1Hex(QByteArrayView bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex(); }

// The trailing "&" keeps "comp=blocklist" from matching, since that value begins with "comp=block"
// too.
bool isBlock(const RecordedRequest& request) { return request.query.find("comp=block&") != std::string::npos; }
bool isBlockList(const RecordedRequest& request) { return request.query.ends_with("comp=blocklist"); }
// Defined as what remains, so an unexpected PUT is counted here and makes the checks for no whole
// PUT fail.
bool isWholePut(const RecordedRequest& request) {
  return request.method == "PUT" && !isBlock(request) && !isBlockList(request);
}

class BlockUploadTest : public CloudApiTest {
 protected:
  void SetUp() override {
    // The base step runs first, as signIn writes to the store it prepares.
    CloudApiTest::SetUp();
    signIn();
    content = QByteArray::fromStdString(FakeHttpServer::patternBytes(0, kBigSize));
    local = folder.write(QStringLiteral("root/Film.mkv"), content);
    // The URL already carries a signed query, so the tests can see that the block parameters are
    // added behind it.
    server.answer("POST", "/api/cloud/upload-url",
                  ScriptedAnswer::json(200, Json{{"ok", true},
                                                 {"uploadUrl", server.url(QStringLiteral("/blob/up?sv=1&sig=a%2Bb")).toStdString()},
                                                 {"fileId", "f-7"}}));
    server.answer("POST", "/api/cloud/upload-complete", ScriptedAnswer::json(200, Json{{"ok", true}}));
  }

  // Answers blocks, the block list and whole PUTs with their own status;
  // `onBlock` runs for every block before it is answered.
  void storeAnswers(int block, int list, int whole, std::function<void()> onBlock = {}) {
    // Captures by value because the handler runs after this function has returned.
    server.handle("PUT", "/blob/up", [=](const RecordedRequest& request) {
      if (isBlock(request) && onBlock) onBlock();
      const int status = isBlock(request) ? block : isBlockList(request) ? list : whole;
      return ScriptedAnswer::text(status, status < 300 ? "" : "<Error/>", "application/xml");
    });
  }

  Task<FerrolynCloudUploadResult> upload() {
    // No existing id is passed, so this is the upload of a new file.
    return service.uploadFile(std::nullopt, readableAt(local), QStringLiteral("Film.mkv"),
                              QStringLiteral("video/x-matroska"), QStringLiteral("Film.mkv"));
  }

  // Keeps the order in which the server recorded the requests, which lets index 0 and back() be
  // used.
  std::vector<RecordedRequest> puts(bool (*which)(const RecordedRequest&)) const {
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : server.requestsTo("PUT", "/blob/up")) {
      if (which(request)) found.push_back(request);
    }
    return found;
  }

  std::size_t confirmations() const { return server.requestsTo("POST", "/api/cloud/upload-complete").size(); }

  QByteArray content;
  QString local;
};

TEST_F(BlockUploadTest, SendsEveryBlockOnceAndCommitsThemInOrder) {
  // Whole PUTs are set to fail with 500, so an unneeded fallback would fail the upload rather than
  // go unnoticed.
  storeAnswers(201, 201, 500);
  const FerrolynCloudUploadResult result = runSync(upload());
  EXPECT_EQ(result.sha1.toLatin1(), sha1Hex(content)) << "the digest of the bytes sent, in the file's order";
  EXPECT_EQ(result.sizeBytes, kBigSize);
  EXPECT_TRUE(puts(isWholePut).empty());

  const BlockLayout layout = *blockLayoutFor(kBigSize);
  // 16 + 4 + 2 MiB + 123 bytes: five blocks of 4 MiB and a rest of 2 MiB + 123.
  ASSERT_EQ(layout.count, 6u);
  std::map<QByteArray, RecordedRequest> blocks;  // by decoded id, so in index order
  QByteArray tag;
  for (const RecordedRequest& request : puts(isBlock)) {
    const std::string prefix = "sv=1&sig=a%2Bb&comp=block&blockid=";
    ASSERT_TRUE(request.query.starts_with(prefix)) << request.query;
    // Two layers come off: the percent encoding here and base64 in idText.
    const QByteArray id = QByteArray::fromPercentEncoding(QByteArray::fromStdString(request.query.substr(prefix.size())));
    tag = idText(id).left(24);
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    // emplace reports false for a key already present, which is how a repeated block shows.
    EXPECT_TRUE(blocks.emplace(idText(id), request).second) << "block sent twice: " << idText(id).toStdString();
  }
  ASSERT_EQ(blocks.size(), layout.count);
  std::size_t index = 0;
  for (const auto& [text, request] : blocks) {
    // Rebuilding the id from tag and position fails on a missing index as well as on blocks with
    // different tags.
    EXPECT_EQ(idText(blockId(tag, index)), text);
    // Compares size and digest of the slice at this index, so blocks with swapped content are
    // found even if their ids are right.
    const QByteArrayView slice = QByteArrayView(content).sliced(layout.offsetOf(index), layout.lengthOf(index));
    EXPECT_EQ(request.bodySize, static_cast<std::uint64_t>(slice.size())) << index;
    EXPECT_EQ(request.bodySha1, sha1Hex(slice).toStdString()) << index;
    ++index;
  }

  const std::vector<RecordedRequest> lists = puts(isBlockList);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].query, "sv=1&sig=a%2Bb&comp=blocklist");
  EXPECT_EQ(lists[0].body, blockListBody(tag, layout.count).toStdString());
  // The type of the file travels with the list, the request that makes the blob.
  EXPECT_EQ(lists[0].header("x-ms-blob-content-type"), "video/x-matroska");
  EXPECT_EQ(server.requestsTo("PUT", "/blob/up").back().query, lists[0].query) << "the list comes after every block";
  EXPECT_EQ(confirmations(), 1u);
}

struct BlockRefusalCase {
  const char* name;
  int block;
  int list;
  const char* error;  // none: the whole file goes up in one PUT instead
};

class BlockRefusalTest : public BlockUploadTest, public ::testing::WithParamInterface<BlockRefusalCase> {};

// On a fallback the signed URL is used without block parameters and the upload still confirms
// once. On a failure neither a whole PUT nor a confirmation may follow, and a failed block must
// also keep the list from being sent.
TEST_P(BlockRefusalTest, AStoreWithoutBlocksGetsTheWholeFileAndAFailedBlockFailsTheUpload) {
  const BlockRefusalCase& c = GetParam();
  storeAnswers(c.block, c.list, 201);
  if (!c.error) {
    const FerrolynCloudUploadResult result = runSync(upload());
    const std::vector<RecordedRequest> whole = puts(isWholePut);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].query, "sv=1&sig=a%2Bb");
    EXPECT_EQ(whole[0].header("x-ms-blob-type"), "BlockBlob");
    EXPECT_EQ(whole[0].bodySha1, sha1Hex(content).toStdString());
    EXPECT_EQ(result.sha1.toLatin1(), sha1Hex(content));
    EXPECT_EQ(confirmations(), 1u);
    return;
  }
  EXPECT_EQ(cloudErrorOf(upload()), c.error);
  EXPECT_TRUE(puts(isWholePut).empty());
  if (c.block >= 300) {
    EXPECT_TRUE(puts(isBlockList).empty()) << "no list commits a failed block";
  }
  EXPECT_EQ(confirmations(), 0u);
}

// For a block, 400, 403, 405 and 501 mean that the store does not take blocks, and so does 403 for
// the list even after the blocks were accepted. 500, 503 and 409 are failures of this upload;
// sending it all again in one PUT would hide them.
INSTANTIATE_TEST_SUITE_P(
    Answers, BlockRefusalTest,
    ::testing::Values(BlockRefusalCase{"Block400", 400, 201, nullptr}, BlockRefusalCase{"Block403", 403, 201, nullptr},
                      BlockRefusalCase{"Block405", 405, 201, nullptr}, BlockRefusalCase{"Block501", 501, 201, nullptr},
                      BlockRefusalCase{"List403", 201, 403, nullptr},
                      BlockRefusalCase{"Block500", 500, 201, "Cloud-Upload fehlgeschlagen (500)."},
                      BlockRefusalCase{"Block503", 503, 201, "Cloud-Upload fehlgeschlagen (503)."},
                      BlockRefusalCase{"List500", 201, 500, "Cloud-Upload fehlgeschlagen (500)."},
                      BlockRefusalCase{"List409", 201, 409, "Cloud-Upload fehlgeschlagen (409)."}),
    [](const ::testing::TestParamInfo<BlockRefusalCase>& info) { return std::string(info.param.name); });

TEST_F(BlockUploadTest, AFileThatGrowsOrShrinksDuringItsBlocksIsNotConfirmed) {
  const QString path = local;
  // Appending leaves the bytes at the planned offsets readable, so the blocks go through and the
  // change has to be noticed by comparing the file afterwards.
  storeAnswers(201, 201, 201, [path] {
    QFile file(path);
    file.open(QIODevice::Append);
    file.write("noch eine Zeile\n");
  });
  EXPECT_EQ(cloudErrorOf(upload()), "Die lokale Datei wurde während des Uploads geändert.");

  // Cut to one block while the first blocks are on their way: a later
  // block finds nothing to read.
  folder.write(QStringLiteral("root/Film.mkv"), content);
  storeAnswers(201, 201, 201, [path] { QFile::resize(path, kMiB); });
  // Here the body of a request cannot be read to its planned length, which surfaces as an
  // HttpError and not as the text for a changed file.
  EXPECT_THROW(runSync(upload()), HttpError);
  EXPECT_TRUE(puts(isWholePut).empty());
  // Requests are not cleared in between, so this covers both uploads.
  EXPECT_EQ(confirmations(), 0u);
}

}  // namespace
