// A test fixture with a store of its own, opened in a fresh temporary data folder; a step failure
// armed with fail_nth_step is disarmed after each test, so that it cannot fall into the next.
#pragma once

#include "src/db/db.h"
#include "src/db/statement.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace test_support {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto opened = db::open(m_dir.path());
        ASSERT_TRUE(opened.ok()) << opened.error();
        m_db = std::move(opened).value();
    }
    void TearDown() override { db::testing::fail_nth_step(0); }

    // The store's database file.
    std::filesystem::path file() const { return m_dir.path() / "quorel.sqlite"; }

    TempDir m_dir;
    std::unique_ptr<db::Db> m_db;
};

} // namespace test_support
