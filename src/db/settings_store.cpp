/*
 * Reads and writes the settings table: load_settings starts from the defaults and lays each stored
 * key/value row over them, and save_settings writes the rows derived from a Settings value in one
 * transaction on the locked connection.
 */
#include "src/db/db.h"

#include "src/db/statement.h"

namespace db {

namespace {

constexpr const char* LOAD_SETTINGS = "SELECT key, value FROM settings";
constexpr const char* SAVE_SETTING = "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)";

} // namespace

platform::Result<settings::Settings> load_settings(Db& db)
{
    Session session(db);
    auto statement = TRY(Statement::prepare(session.connection(), LOAD_SETTINGS));
    settings::Settings loaded = settings::default_settings();
    // A key or value stored as anything but text makes column_text fail, and TRY then fails the
    // whole load rather than skipping that row.
    while (TRY(statement.step())) {
        auto key = TRY(statement.column_text(0));
        auto value = TRY(statement.column_text(1));
        settings::apply_stored_row(loaded, key, value);
    }
    return loaded;
}

platform::Status<> save_settings(Db& db, const settings::Settings& settings)
{
    auto rows = settings::store_rows(settings);
    Session session(db);
    return in_transaction(session.connection(), [&]() -> platform::Status<> {
        auto statement = TRY(Statement::prepare(session.connection(), SAVE_SETTING));
        for (const auto& [key, value] : rows) {
            TRY(statement.bind_text(1, key));
            TRY(statement.bind_text(2, value));
            TRY(statement.step());
            statement.reset();
        }
        return platform::ok_unit;
    });
}

} // namespace db
