// The thin layer between the store's operations and the SQLite C API: a prepared statement, the
// session that holds a Db's mutex, transactions, and how far every connection maps the file. Every
// step of every statement goes through Statement::step, so a test can make the nth one fail
// (fail_nth_step) and check what is left.
#pragma once

#include "platform/base/result.h"
#include "src/db/db.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace db {

// Maps the connection's file into memory for reading, as far as SQLite allows (its own limit, 2 GB
// in Debian's build; the rest is read through its page cache). Reading a chunk's vector walks the
// overflow pages of its row; mapped, each page is read where it lies instead of being copied by a
// read() call, about six times faster at 100,000 chunks. The mapping lasts as long as the
// connection: a page's first touch in a new mapping costs about as much as the read it saves.
// Without it every operation still works, only slower.
void map_file(sqlite3* connection);

// Fails, naming it, when a link, FIFO, socket or device stands where a journal of the store at
// `database` belongs (its -journal, -wal and -shm), which SQLite reports only as "unable to
// open database file".
platform::Status<> check_journals(const std::filesystem::path& database);

// The connections of a Db, for as long as this holds its mutex.
class Session {
public:
    explicit Session(Db& db) : m_lock(db.m_mutex), m_db(db) {}
    sqlite3* connection() const { return m_db.m_connection; }
    // The read-only connections opened so far; the caller may open more.
    std::vector<sqlite3*>& readers() const { return m_db.m_readers; }

private:
    std::lock_guard<std::mutex> m_lock;
    Db& m_db;
};

class Statement {
public:
    static platform::Result<Statement> prepare(sqlite3* connection, std::string_view sql);
    Statement(Statement&& other) noexcept : m_statement(other.m_statement) { other.m_statement = nullptr; }
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Bound values are not copied: they must outlive the next step or reset.
    platform::Status<> bind_text(int index, std::string_view text);
    platform::Status<> bind_int64(int index, int64_t value);
    platform::Status<> bind_blob(int index, std::span<const uint8_t> bytes);

    // True when a row is ready, false when the statement has run to its end.
    platform::Result<bool> step();
    // Makes the statement ready to run again with new bindings.
    void reset();

    int column_type(int index) const;
    // The column's text; an error naming the column when it holds another type.
    platform::Result<std::string_view> column_text(int index) const;
    int64_t column_int64(int index) const;
    std::span<const uint8_t> column_blob(int index) const;
    // "Invalid column type Integer at index: 5, name: vector"
    platform::Err<std::string> column_type_error(int index) const;

private:
    explicit Statement(sqlite3_stmt* statement) : m_statement(statement) {}
    platform::Status<> check_bind(int code);

    sqlite3_stmt* m_statement;
};

// "Invalid column type Integer at index: 5, name: vector" for a value of SQLite type `type`.
platform::Err<std::string> column_type_error(int type, int index, std::string_view name);

// Runs one statement without parameters to its end.
platform::Status<> execute(sqlite3* connection, std::string_view sql);

// Runs `body` (returning a Status) between "BEGIN DEFERRED" and "COMMIT". When the body or the
// COMMIT fails, sends "ROLLBACK" if the connection is still inside the transaction, ignoring that
// statement's own failure, and returns the first error.
template <class Body>
platform::Status<> in_transaction(sqlite3* connection, Body&& body)
{
    TRY(execute(connection, "BEGIN DEFERRED"));
    platform::Status<> result = body();
    if (result.ok())
        result = execute(connection, "COMMIT");
    if (!result.ok() && !sqlite3_get_autocommit(connection))
        (void)execute(connection, "ROLLBACK");
    return result;
}

namespace testing {
// The nth call of Statement::step from now on fails once with SQLITE_IOERR ("disk I/O error");
// 0 disarms.
void fail_nth_step(unsigned nth);
} // namespace testing

} // namespace db
