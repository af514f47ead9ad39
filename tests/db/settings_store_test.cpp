/*
 * Tests load_settings and save_settings on the fixture's store, using a second raw SQLite handle,
 * m_raw, on the same file to write and delete settings rows directly. SetUp opens m_raw after the
 * fixture is ready, and TearDown closes it after the fixture's own teardown. The cases cover how
 * stored text is parsed, the defaults, optional fields that are absent or emptied, a save rolled
 * back by an injected failure, and a value that is not text.
 */
#include "src/db/db.h"
#include "src/db/statement.h"

#include "tests/support/store_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

class SettingsStoreTest : public test_support::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        ASSERT_EQ(sqlite3_open(file().c_str(), &m_raw), SQLITE_OK);
    }
    void TearDown() override
    {
        StoreTest::TearDown();
        sqlite3_close(m_raw);
    }

    void store_row(const std::string& key, const std::string& value)
    {
        sqlite3_stmt* statement = nullptr;
        // INSERT OR REPLACE makes a second row for the same key overwrite the first;
        // SQLITE_TRANSIENT makes SQLite copy the strings before the call returns.
        sqlite3_prepare_v2(m_raw, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }

    sqlite3* m_raw = nullptr;
};

TEST_F(SettingsStoreTest, AnEmptyTableGivesTheDefaults)
{
    auto loaded = db::load_settings(*m_db);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, settings::default_settings());
}

TEST_F(SettingsStoreTest, StoredTextsAreReadByTheirRules)
{
    struct Case { const char* key; const char* value; int64_t top_k; bool configured; };
    // top_k accepts only plain decimal text with one optional sign, within int64 range. A leading
    // space, a decimal point, empty text, a doubled sign, hex, or one past INT64_MAX all give 6,
    // the value seen when only other keys are stored. configured is true only for the exact
    // lowercase "true", and unknown keys are ignored.
    const Case cases[] = {
        {"top_k", "+12", 12, false},
        {"top_k", "-3", -3, false},
        {"top_k", "-9223372036854775808", INT64_MIN, false},
        {"top_k", " 12", 6, false},
        {"top_k", "12.0", 6, false},
        {"top_k", "", 6, false},
        {"top_k", "+-3", 6, false},
        {"top_k", "0x10", 6, false},
        {"top_k", "9223372036854775808", 6, false},
        {"configured", "true", 6, true},
        {"configured", "TRUE", 6, false},
        {"configured", "1", 6, false},
        {"leftover", "x", 6, false},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty table, so only its one row counts.
        sqlite3_exec(m_raw, "DELETE FROM settings", nullptr, nullptr, nullptr);
        store_row(c.key, c.value);
        auto loaded = db::load_settings(*m_db);
        ASSERT_TRUE(loaded.ok()) << loaded.error();
        EXPECT_EQ(loaded->top_k, c.top_k) << c.key << "=" << c.value;
        EXPECT_EQ(loaded->configured, c.configured) << c.key << "=" << c.value;
    }
    store_row("chat_model", "");
    store_row("embed_model_remote", "");
    auto loaded = db::load_settings(*m_db).value();
    // An emptied plain text field stays an empty string.
    EXPECT_EQ(loaded.chat_model, "");
    EXPECT_EQ(loaded.embed_model_remote, std::nullopt); // a cleared optional field reads as not set
}

TEST_F(SettingsStoreTest, SavedSettingsLoadBackAndAnAbsentOptionalKeepsItsEarlierValue)
{
    settings::Settings first;
    first.chat_base_url = "http://127.0.0.1:9/v1";
    first.embed_backend = "remote";
    first.embed_base_url = "http://127.0.0.1:9/v1";
    first.embed_model_remote = "text-embedding-3-small";
    // A negative top_k survives a save and a load.
    first.top_k = -1;
    first.configured = true;
    first.log_level = "DEBUG";
    ASSERT_TRUE(db::save_settings(*m_db, first).ok());
    EXPECT_EQ(db::load_settings(*m_db).value(), first);

    settings::Settings second = first;
    // A reset optional writes nothing, so the row saved earlier stays and loads back.
    second.embed_base_url.reset();
    second.persona = "Be precise";
    ASSERT_TRUE(db::save_settings(*m_db, second).ok());
    auto loaded = db::load_settings(*m_db).value();
    EXPECT_EQ(loaded.embed_base_url, first.embed_base_url);
    EXPECT_EQ(loaded.persona, "Be precise");
    EXPECT_EQ(loaded.top_k, -1);

    // Emptied, the field replaces the earlier value and reads as not set.
    settings::Settings cleared = first;
    cleared.embed_base_url = "";
    ASSERT_TRUE(db::save_settings(*m_db, cleared).ok());
    EXPECT_EQ(db::load_settings(*m_db).value().embed_base_url, std::nullopt);
}

TEST_F(SettingsStoreTest, AFailedSaveLeavesTheEarlierSettingsWhole)
{
    settings::Settings earlier;
    earlier.chat_model = "earlier-model";
    ASSERT_TRUE(db::save_settings(*m_db, earlier).ok());

    settings::Settings later;
    later.chat_model = "later-model";
    later.top_k = 20;
    later.log_level = "trace";
    // Steps: BEGIN, then one per row; the fifth row (top_k) fails.
    db::testing::fail_nth_step(6);
    auto saved = db::save_settings(*m_db, later);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "disk I/O error");
    // The save's transaction is rolled back, so every earlier row, chat_model included, reads back
    // as it was.
    EXPECT_EQ(db::load_settings(*m_db).value(), earlier);
}

TEST_F(SettingsStoreTest, ARowThatIsNotTextFailsTheLoad)
{
    // The value is stored as a BLOB; the load fails rather than reading it as text.
    ASSERT_EQ(sqlite3_exec(m_raw, "INSERT INTO settings (key, value) VALUES ('top_k', x'35')", nullptr, nullptr, nullptr), SQLITE_OK);
    auto loaded = db::load_settings(*m_db);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "Invalid column type Blob at index: 1, name: value");
}

} // namespace
