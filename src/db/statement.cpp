/*
 * Wraps the SQLite C API for the store: Statement owns one prepared statement, finalised when it
 * is destroyed, and turns each failing SQLite code into an error that carries the connection's
 * message. Every step first consults a process-wide countdown that a test arms to inject one
 * failure. A cannot-open failure is checked again against the database's journal paths so that the
 * error can name what stands there.
 */
#include "src/db/statement.h"

#include "platform/files/files.h"

#include <fmt/format.h>

#include <atomic>
#include <climits>

namespace db {

namespace {

// Steps left before the injected failure; 0 when none is armed.
std::atomic<unsigned> g_steps_until_failure{0};

platform::Err<std::string> sqlite_error(sqlite3* connection)
{
    // SQLite reports a link or special file at a journal path only as a cannot-open error, so that
    // case is checked first; when every journal path passes, SQLite's own message is kept.
    if (sqlite3_errcode(connection) == SQLITE_CANTOPEN)
        if (const char* database = sqlite3_db_filename(connection, "main"); database && *database)
            if (auto journals = check_journals(database); !journals)
                return platform::Err{std::move(journals).error()};
    return platform::Err{std::string(sqlite3_errmsg(connection))};
}

} // namespace

namespace testing {
void fail_nth_step(unsigned nth)
{
    g_steps_until_failure.store(nth);
}
} // namespace testing

platform::Result<Statement> Statement::prepare(sqlite3* connection, std::string_view sql)
{
    // sqlite3_prepare_v2 takes the length as an int, so a longer text could not be passed.
    if (sql.size() > INT_MAX)
        return platform::Err{"statement too long"};
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        return sqlite_error(connection);
    }
    return Statement(statement);
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

platform::Status<> Statement::check_bind(int code)
{
    if (code != SQLITE_OK)
        return sqlite_error(sqlite3_db_handle(m_statement));
    return platform::ok_unit;
}

platform::Status<> Statement::bind_text(int index, std::string_view text)
{
    // A null pointer would bind NULL rather than the empty text.
    const char* data = text.data() ? text.data() : "";
    return check_bind(sqlite3_bind_text64(m_statement, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

platform::Status<> Statement::bind_int64(int index, int64_t value)
{
    return check_bind(sqlite3_bind_int64(m_statement, index, value));
}

platform::Status<> Statement::bind_blob(int index, std::span<const uint8_t> bytes)
{
    // sqlite3_bind_blob binds NULL for a null pointer, which an empty vector may hold.
    if (bytes.empty())
        return check_bind(sqlite3_bind_zeroblob(m_statement, index, 0));
    return check_bind(sqlite3_bind_blob64(m_statement, index, bytes.data(), bytes.size(), SQLITE_STATIC));
}

platform::Result<bool> Statement::step()
{
    // Takes one from the countdown atomically, retrying when another thread changed it in between;
    // the step that takes it from 1 to 0 fails. With fail_nth_step(3), steps see 3, 2 and then 1,
    // and the third returns SQLITE_IOERR's text without running, leaving the countdown at 0,
    // disarmed.
    unsigned left = g_steps_until_failure.load(std::memory_order_relaxed);
    while (left != 0 && !g_steps_until_failure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1)
        return platform::Err{std::string(sqlite3_errstr(SQLITE_IOERR))};

    int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    return sqlite_error(sqlite3_db_handle(m_statement));
}

void Statement::reset()
{
    sqlite3_reset(m_statement);
}

int Statement::column_type(int index) const
{
    return sqlite3_column_type(m_statement, index);
}

platform::Err<std::string> column_type_error(int type, int index, std::string_view name)
{
    // Starts at Null, so SQLITE_NULL and any code not listed both read as Null.
    const char* type_name = "Null";
    switch (type) {
    case SQLITE_INTEGER: type_name = "Integer"; break;
    case SQLITE_FLOAT: type_name = "Real"; break;
    case SQLITE_TEXT: type_name = "Text"; break;
    case SQLITE_BLOB: type_name = "Blob"; break;
    }
    return platform::Err{fmt::format("Invalid column type {} at index: {}, name: {}", type_name, index, name)};
}

platform::Err<std::string> Statement::column_type_error(int index) const
{
    return db::column_type_error(column_type(index), index, sqlite3_column_name(m_statement, index));
}

platform::Result<std::string_view> Statement::column_text(int index) const
{
    if (column_type(index) != SQLITE_TEXT)
        return column_type_error(index);
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, index));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_statement, index));
    // A null pointer from SQLite is returned as an empty view rather than used.
    return text ? std::string_view(text, size) : std::string_view();
}

int64_t Statement::column_int64(int index) const
{
    return sqlite3_column_int64(m_statement, index);
}

std::span<const uint8_t> Statement::column_blob(int index) const
{
    auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(m_statement, index));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_statement, index));
    return bytes ? std::span<const uint8_t>(bytes, size) : std::span<const uint8_t>();
}

platform::Status<> check_journals(const std::filesystem::path& database)
{
    // Each suffix is appended to a copy of the database path, so quorel.sqlite gives
    // quorel.sqlite-journal, quorel.sqlite-wal and quorel.sqlite-shm.
    for (std::string_view suffix : {"-journal", "-wal", "-shm"})
        TRY(platform::files::no_link_or_special_file(std::filesystem::path(database).concat(suffix)));
    return platform::ok_unit;
}

void map_file(sqlite3* connection)
{
    // Asks for 2^40 bytes, far above any file here; SQLite lowers the request to its own compiled
    // maximum, and a failure is ignored since reading works without the mapping.
    constexpr int64_t MMAP_BYTES = int64_t{1} << 40;
    (void)execute(connection, fmt::format("PRAGMA mmap_size = {}", MMAP_BYTES));
}

platform::Status<> execute(sqlite3* connection, std::string_view sql)
{
    auto statement = TRY(Statement::prepare(connection, sql));
    while (TRY(statement.step())) {
    }
    return platform::ok_unit;
}

} // namespace db
