#include "src/db/chunk_scan.h"
#include "src/db/db.h"
#include "src/db/statement.h"

#include "platform/processors/processors.h"
#include "platform/runtime/runtime.h"
#include "tests/support/store_fixture.h"
#include "tests/support/stored_chunks.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace {

// A second connection to the store's file, as another process would hold it.
class RawConnection {
public:
    explicit RawConnection(const std::filesystem::path& file)
    {
        // Opening the same path gives an independent connection with its own locks, so its writes
        // and lock waits meet m_db's as another process's would.
        if (sqlite3_open(file.c_str(), &m_connection) != SQLITE_OK)
            throw std::runtime_error("cannot open the store file");
    }
    ~RawConnection() { sqlite3_close(m_connection); }

    void exec(const std::string& sql)
    {
        char* message = nullptr;
        // Every SQL error becomes a runtime_error carrying SQLite's message, including a refused
        // COMMIT or a busy lock; the writer case below relies on this with EXPECT_THROW.
        if (sqlite3_exec(m_connection, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : "";
            sqlite3_free(message);
            throw std::runtime_error(text);
        }
    }
    // The first column of the first row, as text.
    std::string query(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(m_connection, sql.c_str(), -1, &statement, nullptr);
        std::string value;
        // Only the first row is read, and an empty string comes back both when there is no row and
        // when the first column is NULL.
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0))
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* m_connection = nullptr;
};

// The second field is always the literal "ignored", and every chunk gets the same quads JSON,
// which is why the expected rows below repeat that literal; the document a chunk belongs to comes
// from the hash passed to store_chunks.
db::NewChunk chunk(std::string id, uint32_t page, std::string text, std::vector<uint8_t> vector = {1, 2, 3, 4})
{
    return db::NewChunk{std::move(id), "ignored", page, std::move(text), R"([{"x0":1,"y0":2,"x1":3,"y1":4}])",
                        std::move(vector)};
}

using test_support::StoredChunk;
using test_support::VisitedChunks;

// Flattens the chunks in the order they were visited into (page, vector) pairs, so a whole scan
// can be compared with what was written.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages_and_vectors(const VisitedChunks& visited)
{
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> seen;
    for (const test_support::VisitedChunk& chunk : visited.in_order())
        seen.emplace_back(chunk.page, chunk.vector);
    return seen;
}

std::vector<std::string> ids(const std::vector<StoredChunk>& chunks)
{
    std::vector<std::string> result;
    for (const auto& chunk : chunks)
        result.push_back(chunk.row.id);
    return result;
}

class DbTest : public test_support::StoreTest {
protected:
    // Reads every stored chunk of one document hash through the fixture's store.
    std::vector<StoredChunk> stored_in(std::string_view hash) const { return test_support::stored_chunks(*m_db, hash).value(); }

    // Runs the scan parts that visit_vectors hands out.
    platform::Runtime m_runtime;
};

TEST_F(DbTest, OpenCreatesTheFolderAndReopeningKeepsEveryRow)
{
    test_support::TempDir dir;
    // Two missing levels, so open must create nested folders.
    auto data_dir = dir.path() / "not" / "there";
    std::vector<StoredChunk> stored;
    {
        // The scope closes this store before the second open, so the reopened store has to read
        // everything back from the file.
        auto opened = db::open(data_dir);
        ASSERT_TRUE(opened.ok()) << opened.error();
        // The second chunk has an empty vector, which is checked below.
        ASSERT_TRUE(db::store_chunks(**opened, "h", {chunk("page:1:0", 1, "one"), chunk("page:2:0", 2, "two", {})}).ok());
        ASSERT_TRUE(db::mark_indexed(**opened, "h", "local:m").ok());
        stored = test_support::stored_chunks(**opened, "h").value();
    }
    auto reopened = db::open(data_dir);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    EXPECT_TRUE(db::is_indexed(**reopened, "h", "local:m"));
    auto rows = test_support::stored_chunks(**reopened, "h");
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(*rows, stored);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (StoredChunk{{"page:1:0", 1, "one", R"([{"x0":1,"y0":2,"x1":3,"y1":4}])"}, {1, 2, 3, 4}}));
    // An empty vector is stored as an empty BLOB, not as NULL (which the schema refuses).
    EXPECT_TRUE((*rows)[1].vector.empty());
}

TEST_F(DbTest, ANewStoreHasLargePagesAndAnOlderStoreKeepsItsOwn)
{
    // The fixture's freshly created store uses 64 KiB pages.
    EXPECT_EQ(RawConnection(file()).query("PRAGMA page_size"), "65536");

    // A store written with SQLite's default pages, as earlier versions wrote it, opens as it is.
    test_support::TempDir dir;
    {
        // The file name matches the one db::open uses inside the folder, since the opened store
        // finds this row.
        RawConnection older(dir.path() / "quorel.sqlite");
        older.exec("PRAGMA page_size = 4096");
        older.exec("CREATE TABLE chunks (id TEXT PRIMARY KEY, file_hash TEXT NOT NULL, page INTEGER NOT NULL,"
                   " text TEXT NOT NULL, quads_json TEXT NOT NULL, vector BLOB NOT NULL)");
        older.exec("INSERT INTO chunks VALUES ('page:1:0', 'h', 1, 'one', '[]', x'01020304')");
    }
    auto opened = db::open(dir.path());
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(db::store_chunks(**opened, "h", {chunk("page:2:0", 2, "two")}).ok());
    auto rows = test_support::stored_chunks(**opened, "h");
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(ids(*rows), (std::vector<std::string>{"page:1:0", "page:2:0"}));
    // The page size is unchanged after open and a write, so open does not rebuild an existing
    // file.
    EXPECT_EQ(RawConnection(dir.path() / "quorel.sqlite").query("PRAGMA page_size"), "4096");
}

TEST_F(DbTest, OpenFailsWhereTheFolderCannotBeMade)
{
    std::filesystem::path blocker = m_dir.path() / "file";
    // A regular file where a folder is expected makes creating "data" below it fail with ENOTDIR,
    // whose system text is the expected error.
    std::ofstream(blocker) << "not a folder";
    auto opened = db::open(blocker / "data");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Not a directory");
}

TEST_F(DbTest, IsIndexedMatchesTheEmbeddingIdExactly)
{
    EXPECT_FALSE(db::is_indexed(*m_db, "h", "local:a"));
    ASSERT_TRUE(db::mark_indexed(*m_db, "h", "local:a").ok());
    EXPECT_TRUE(db::is_indexed(*m_db, "h", "local:a"));
    EXPECT_FALSE(db::is_indexed(*m_db, "h", "local:b"));

    // Marking with another embedding id replaces the record rather than adding one: a single
    // documents row remains.
    ASSERT_TRUE(db::mark_indexed(*m_db, "h", "local:b").ok());
    EXPECT_FALSE(db::is_indexed(*m_db, "h", "local:a"));
    EXPECT_TRUE(db::is_indexed(*m_db, "h", "local:b"));
    RawConnection raw(file());
    EXPECT_EQ(raw.query("SELECT count(*) FROM documents"), "1");
    // mark_indexed sets both times to the same value.
    EXPECT_EQ(raw.query("SELECT indexed_at = last_opened_at AND indexed_at > 1700000000 FROM documents"), "1");

    // With the table gone, is_indexed answers false instead of failing.
    raw.exec("DROP TABLE documents");
    EXPECT_FALSE(db::is_indexed(*m_db, "h", "local:b"));
}

TEST_F(DbTest, StoringReplacesChunksWithTheSameIdAndKeepsTheOthers)
{
    ASSERT_TRUE(db::store_chunks(*m_db, "h", {chunk("a", 1, "old a"), chunk("b", 1, "b")}).ok());
    // An empty batch succeeds and changes nothing.
    ASSERT_TRUE(db::store_chunks(*m_db, "h", {}).ok());
    // The id is the key whichever document held it: "b" moves to "g".
    ASSERT_TRUE(db::store_chunks(*m_db, "h", {chunk("a", 7, "new a", {9})}).ok());
    ASSERT_TRUE(db::store_chunks(*m_db, "g", {chunk("b", 2, "moved b")}).ok());

    auto h = stored_in("h");
    ASSERT_EQ(ids(h), (std::vector<std::string>{"a"}));
    EXPECT_EQ(h[0], (StoredChunk{{"a", 7, "new a", R"([{"x0":1,"y0":2,"x1":3,"y1":4}])"}, {9}}));
    EXPECT_EQ(stored_in("g")[0].row.text, "moved b");
    EXPECT_TRUE(stored_in("unknown").empty());
}

TEST_F(DbTest, AFailedBatchLeavesNothingOfItAndTheFileWhole)
{
    ASSERT_TRUE(db::store_chunks(*m_db, "h", {chunk("earlier", 1, "kept")}).ok());
    std::vector<db::NewChunk> batch;
    for (int i = 0; i < 5; ++i)
        batch.push_back(chunk("c" + std::to_string(i), 2, "new", std::vector<uint8_t>(3072, 7)));

    // Steps: BEGIN, five inserts, COMMIT.
    struct Case { const char* name; unsigned failing_step; };
    // BEGIN is step 1, so step 2 is the first insert, step 4 the third and step 7 the COMMIT; in
    // each case only the earlier row remains, and integrity_check still reports ok.
    for (Case c : {Case{"third insert", 4}, Case{"first insert", 2}, Case{"commit", 7}}) {
        db::testing::fail_nth_step(c.failing_step);
        auto stored = db::store_chunks(*m_db, "h", batch);
        ASSERT_FALSE(stored.ok()) << c.name;
        EXPECT_EQ(stored.error(), "disk I/O error") << c.name;
        EXPECT_EQ(ids(stored_in("h")), (std::vector<std::string>{"earlier"})) << c.name;
        EXPECT_EQ(RawConnection(file()).query("PRAGMA integrity_check"), "ok") << c.name;
    }
    // The handle stays usable.
    ASSERT_TRUE(db::store_chunks(*m_db, "h", batch).ok());
    // Six is the earlier row plus the five rows of the batch.
    EXPECT_EQ(stored_in("h").size(), 6u);
}

TEST_F(DbTest, DeletingRemovesChunksAndRecordTogether)
{
    // Deleting a hash that was never stored succeeds.
    ASSERT_TRUE(db::delete_document(*m_db, "unknown").ok());
    ASSERT_TRUE(db::store_chunks(*m_db, "h", {chunk("a", 1, "a"), chunk("b", 1, "b")}).ok());
    ASSERT_TRUE(db::store_chunks(*m_db, "g", {chunk("c", 1, "c")}).ok());
    ASSERT_TRUE(db::mark_indexed(*m_db, "h", "local:m").ok());

    // The second deletion fails (steps: BEGIN, chunks, document): the chunks come back, so the
    // document is never left indexed without chunks.
    db::testing::fail_nth_step(3);
    ASSERT_FALSE(db::delete_document(*m_db, "h").ok());
    EXPECT_TRUE(db::is_indexed(*m_db, "h", "local:m"));
    EXPECT_EQ(stored_in("h").size(), 2u);

    ASSERT_TRUE(db::delete_document(*m_db, "h").ok());
    EXPECT_FALSE(db::is_indexed(*m_db, "h", "local:m"));
    EXPECT_TRUE(stored_in("h").empty());
    // Only the deleted hash's rows go; "g" keeps its chunk.
    EXPECT_EQ(stored_in("g").size(), 1u);
}

TEST_F(DbTest, ReadingVisitsEveryVectorThenReturnsTheChosenRowsInTheirOrder)
{
    ASSERT_TRUE(db::store_chunks(*m_db, "h", {chunk("a", 1, "a", {1}), chunk("b", 2, "b", {2}), chunk("c", 3, "c", {3})}).ok());
    ASSERT_TRUE(db::store_chunks(*m_db, "g", {chunk("d", 1, "d", {4})}).ok());
    // The scan covers "h" only, so "g"'s row d is never visited.
    auto scan = db::ChunkScan::begin(*m_db, "h");
    ASSERT_TRUE(scan.ok()) << scan.error();
    // Three rows give a single part.
    EXPECT_EQ(scan->parts(), 1u);
    VisitedChunks visited;
    auto scanned = scan->visit_vectors(m_runtime, visited.visitors(scan->parts()));
    ASSERT_TRUE(scanned.ok()) << scanned.error();
    EXPECT_EQ(pages_and_vectors(visited), (std::vector<std::pair<uint32_t, std::vector<uint8_t>>>{{1, {1}}, {2, {2}}, {3, {3}}}));
    const std::vector<int64_t> keys = visited.keys();
    // Keys come in visit order, so keys[2] is "c" and keys[0] is "a"; rows answers in the order
    // the keys are asked, c before a.
    auto rows = scan->rows(std::vector<int64_t>{keys[2], keys[0]});
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(*rows, (std::vector<db::ChunkRow>{{"c", 3, "c", R"([{"x0":1,"y0":2,"x1":3,"y1":4}])"},
                                                {"a", 1, "a", R"([{"x0":1,"y0":2,"x1":3,"y1":4}])"}}));
}

// A document large enough to be scanned in parts, stored in batches between another document's
// rows; its pages and vectors in the order written.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> store_large_document(db::Db& store)
{
    // 9000 rows are written in 18 batches of 500. Row i's vector is its low and high byte, so i =
    // 4000 gives {160, 15}.
    constexpr uint32_t ROWS = 9000, BATCH = 500;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> written;
    for (uint32_t first = 0; first < ROWS; first += BATCH) {
        std::vector<db::NewChunk> document, other;
        for (uint32_t i = first; i < first + BATCH; ++i) {
            document.push_back(chunk("h" + std::to_string(i), i, "t", {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
            written.emplace_back(i, document.back().vector);
            // Every third row also adds a "g" row, 3000 in all, so the two documents' rows
            // alternate in the file.
            if (i % 3 == 0)
                other.push_back(chunk("g" + std::to_string(i), i, "t", {0}));
        }
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(db::store_chunks(store, "h", document).ok());
        EXPECT_TRUE(db::store_chunks(store, "g", other).ok());
    }
    return written;
}

// A large document is scanned in parts at once, on connections of their own; joined, they are the
// document's rows in the order written, whatever lies between them in the file. The parts also
// hold when a writer waits to commit as they start (their readers are refused the lock and the
// main connection scans them) and when the runtime runs no task (the main connection scans them),
// and there is one part when the file is in WAL mode.
TEST_F(DbTest, ALargeDocumentIsReadInPartsThatJoinInStoreOrder)
{
    const auto written = store_large_document(*m_db);
    // At most four parts, and fewer on machines with fewer usable processors.
    const size_t parts = std::min<size_t>(4, platform::usable_processors());
    platform::Runtime stopped;
    // Shutting down with no wait leaves a runtime that runs no task; the RuntimeStopped case uses
    // it.
    stopped.shutdown(std::chrono::milliseconds::zero());
    enum class Case { Alone, WriterWaitingToCommit, RuntimeStopped, Wal };
    for (Case c : {Case::Alone, Case::WriterWaitingToCommit, Case::RuntimeStopped, Case::Wal}) {
        RawConnection other_process(file());
        if (c == Case::Wal)
            other_process.exec("PRAGMA journal_mode = WAL");
        {
            auto scan = db::ChunkScan::begin(*m_db, "h");
            ASSERT_TRUE(scan.ok()) << scan.error();
            EXPECT_EQ(scan->parts(), c == Case::Wal ? 1u : parts);
            // The main connection holds its read lock now: a commit is refused and leaves the
            // writer's pending lock, which keeps out every new reader.
            if (c == Case::WriterWaitingToCommit) {
                other_process.exec("BEGIN IMMEDIATE");
                other_process.exec("INSERT INTO settings (key, value) VALUES ('other', 'x')");
                EXPECT_THROW(other_process.exec("COMMIT"), std::runtime_error);
            }
            VisitedChunks visited;
            auto scanned = scan->visit_vectors(c == Case::RuntimeStopped ? stopped : m_runtime,
                                               visited.visitors(scan->parts()));
            ASSERT_TRUE(scanned.ok()) << scanned.error();
            EXPECT_EQ(pages_and_vectors(visited), written);
            // Visits follow the written order, so the key at index 4000 is row h4000.
            auto rows = scan->rows(std::vector<int64_t>{visited.keys()[4000]});
            ASSERT_TRUE(rows.ok()) << rows.error();
            EXPECT_EQ(*rows, (std::vector<db::ChunkRow>{{"h4000", 4000, "t", R"([{"x0":1,"y0":2,"x1":3,"y1":4}])"}}));
        }
        // The scan's scope has ended and its read lock is gone, so the pending commit can now go
        // through.
        if (c == Case::WriterWaitingToCommit)
            other_process.exec("COMMIT");
    }
}

// What a part's visitor throws comes out of the scan once every part has ended (no part goes on
// with the visitors, whose captures end with the scan), and the store is free again after it.
TEST_F(DbTest, AVisitorThatThrowsEndsTheScanOnceEveryPartHasEnded)
{
    store_large_document(*m_db);
    const size_t parts = std::min<size_t>(4, platform::usable_processors());
    // Each part takes its turn as the one whose visitor throws.
    for (size_t throwing = 0; throwing < parts; ++throwing) {
        {
            auto scan = db::ChunkScan::begin(*m_db, "h");
            ASSERT_TRUE(scan.ok()) << scan.error();
            ASSERT_EQ(scan->parts(), parts);
            std::vector<size_t> seen(parts);
            std::vector<db::ChunkVisitor> visitors;
            for (size_t k = 0; k < parts; ++k)
                visitors.push_back([&seen, k, throwing](const db::ChunkVector&) {
                    if (k == throwing)
                        throw std::runtime_error("visitor " + std::to_string(k));
                    ++seen[k];
                });
            try {
                (void)scan->visit_vectors(m_runtime, visitors);
                // Reaching this line means the visitor's exception did not come out of
                // visit_vectors.
                ADD_FAILURE() << "part " << throwing << "'s visitor threw nothing out";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(error.what(), "visitor " + std::to_string(throwing));
            }
        }
        // Waits for ever while the scan still holds the store.
        EXPECT_FALSE(db::is_indexed(*m_db, "h", "other:model"));
    }
}

TEST_F(DbTest, OfTwoRowsThatDoNotConvertInDifferentPartsTheFirstWrittenNamesTheError)
{
    store_large_document(*m_db);
    // h8000 and h500 lie far apart in the written order, and the expected error is h500's vector
    // error, since h500 was written first; the page of -1 would otherwise give the out-of-range
    // error seen in the next test.
    RawConnection(file()).exec("UPDATE chunks SET page = -1 WHERE id = 'h8000'");
    RawConnection(file()).exec("UPDATE chunks SET vector = 'v' WHERE id = 'h500'");
    auto scan = db::ChunkScan::begin(*m_db, "h");
    ASSERT_TRUE(scan.ok()) << scan.error();
    EXPECT_EQ(scan->parts(), std::min<size_t>(4, platform::usable_processors()));
    VisitedChunks visited;
    auto failed = scan->visit_vectors(m_runtime, visited.visitors(scan->parts()));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Invalid column type Text at index: 5, name: vector");
}

TEST_F(DbTest, ReadingFailsAsAWholeOnARowThatDoesNotConvert)
{
    enum class Pass { First, Chosen };
    struct Case { const char* update; const char* error; Pass pass; };
    // Each case breaks row b in one column. Page and vector are converted during visit_vectors
    // (Pass::First). Id, text and quads fail only when rows converts b as a chosen row
    // (Pass::Chosen).
    const Case cases[] = {
        {"UPDATE chunks SET page = -1 WHERE id = 'b'", "Integer -1 out of range at index 2", Pass::First},
        {"UPDATE chunks SET page = 4294967296 WHERE id = 'b'", "Integer 4294967296 out of range at index 2", Pass::First},
        {"UPDATE chunks SET page = 'three' WHERE id = 'b'", "Invalid column type Text at index: 2, name: page", Pass::First},
        {"UPDATE chunks SET vector = 'v' WHERE id = 'b'", "Invalid column type Text at index: 5, name: vector", Pass::First},
        {"UPDATE chunks SET text = x'00' WHERE id = 'b'", "Invalid column type Blob at index: 3, name: text", Pass::Chosen},
        {"UPDATE chunks SET quads_json = x'01' WHERE id = 'b'", "Invalid column type Blob at index: 4, name: quads_json",
         Pass::Chosen},
        // Last: the row keeps its place before the rows stored again by the next case.
        {"UPDATE chunks SET id = x'00' WHERE id = 'b'", "Invalid column type Blob at index: 0, name: id", Pass::Chosen},
    };
    for (const Case& c : cases) {
        // Each round stores a and b again by id, replacing the row the previous case broke. b's
        // page 4294967295 is the largest uint32_t, so 4294967296 is one past the range.
        ASSERT_TRUE(db::store_chunks(*m_db, "h", {chunk("a", 1, "a"), chunk("b", 4294967295u, "b")}).ok());
        ASSERT_EQ(stored_in("h")[1].row.page, 4294967295u);
        RawConnection(file()).exec(c.update);
        auto scan = db::ChunkScan::begin(*m_db, "h");
        ASSERT_TRUE(scan.ok()) << scan.error();
        VisitedChunks visited;
        auto scanned = scan->visit_vectors(m_runtime, visited.visitors(scan->parts()));
        ASSERT_EQ(scanned.ok(), c.pass == Pass::Chosen) << c.update;
        if (!scanned.ok()) {
            EXPECT_EQ(scanned.error(), c.error);
            continue;
        }
        // Every visited key is chosen, so b is converted.
        auto rows = scan->rows(visited.keys());
        ASSERT_FALSE(rows.ok()) << c.update;
        EXPECT_EQ(rows.error(), c.error);
    }
    // A row with unreadable texts that is not chosen does not fail the read.
    auto scan = db::ChunkScan::begin(*m_db, "h");
    ASSERT_TRUE(scan.ok()) << scan.error();
    VisitedChunks visited;
    EXPECT_TRUE(scan->visit_vectors(m_runtime, visited.visitors(scan->parts())).ok());
    // No row is chosen, so the row whose id the last case made a blob is never converted.
    EXPECT_TRUE(scan->rows({}).ok());
}

TEST_F(DbTest, AWriteWaitsForAnotherWriterOnlyUpToTheBusyTimeout)
{
    std::promise<void> locked;
    // The other connection takes the write lock and keeps it for six seconds; store_chunks gives
    // up before the lock is released, so the store's busy timeout is shorter than that.
    std::thread holder([&] {
        RawConnection other(file());
        other.exec("BEGIN IMMEDIATE");
        other.exec("INSERT INTO settings (key, value) VALUES ('other', 'x')");
        locked.set_value();
        std::this_thread::sleep_for(std::chrono::seconds(6));
        other.exec("COMMIT");
    });
    locked.get_future().wait();
    auto stored = db::store_chunks(*m_db, "h", {chunk("a", 1, "a")});
    // Joining before the checks makes sure the lock has been released, so the final store
    // succeeds.
    holder.join();
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "database is locked");
    EXPECT_TRUE(stored_in("h").empty());
    EXPECT_TRUE(db::store_chunks(*m_db, "h", {chunk("a", 1, "a")}).ok());
}

TEST_F(DbTest, OperationsFromSeveralThreadsShareTheOneConnection)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four threads run 25 rounds each, every one on its own hash; the ids repeat each round, so
    // every read should find exactly 8 rows.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::string hash = "doc" + std::to_string(t);
            for (int round = 0; round < 25; ++round) {
                std::vector<db::NewChunk> batch;
                for (int i = 0; i < 8; ++i)
                    batch.push_back(chunk(hash + ":" + std::to_string(i), 1, "text"));
                if (!db::store_chunks(*m_db, hash, batch).ok() || !db::mark_indexed(*m_db, hash, "local:m").ok())
                    ++failures;
                auto rows = test_support::stored_chunks(*m_db, hash);
                if (!rows.ok() || rows->size() != 8 || !db::is_indexed(*m_db, hash, "local:m"))
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
