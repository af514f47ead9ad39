#include "src/logging/logging.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <string>

namespace logging {

namespace {

constexpr std::string_view LOG_FILE_NAME = "quorel.log";
constexpr std::string_view SET_LOGGER_FAILED = "failed to set logger";

using platform::log::Level;

std::string to_lower(std::string_view text)
{
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

Level level_from_text(std::string_view text)
{
    std::string lowered = to_lower(text);
    if (lowered == "error")
        return Level::Error;
    if (lowered == "warn")
        return Level::Warn;
    if (lowered == "debug")
        return Level::Debug;
    if (lowered == "trace")
        return Level::Trace;
    return Level::Info;
}

// `text` with its control characters written as escapes, so that a value can neither end the line
// that carries it nor drive the terminal that shows it: \n, \r and \t, the other C0 characters and
// DEL as \x1b, the C1 characters (U+0080 to U+009F, which terminals may read as ESC sequences) as
// \u009b. Every other byte, invalid UTF-8 included, stays as it is.
std::string escape_control_characters(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) {
            switch (byte) {
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default: escaped += fmt::format("\\x{:02x}", byte); break;
            }
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        } else {
            escaped += text[i];
        }
    }
    return escaped;
}

} // namespace

bool FileLogger::enabled(Level level, std::string_view) const { return platform::log::passes(level); }

void FileLogger::log(const platform::log::Record& record)
{
    if (!platform::log::passes(record.level))
        return;
    // One record, one line: no value in the message can end it early or forge the next.
    std::string line = fmt::format("[{} {}] {}\n", platform::log::level_name(record.level), record.target,
                                   escape_control_characters(record.message));
    // Standard error is unbuffered, so the line leaves in one write; a missing stream is ignored.
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (!m_file)
        return;
    std::lock_guard lock(m_file_mutex);
    (void)m_file->append(line);
}

void FileLogger::flush()
{
    std::fflush(stderr);
    // Appends are unbuffered (see AppendFile), so the file holds nothing left to flush.
}

platform::Status<> init_logging(std::string_view level_text, std::optional<std::filesystem::path> dir)
{
    std::optional<platform::files::AppendFile> file;
    if (dir) {
        if (auto opened = platform::files::AppendFile::open(*dir / LOG_FILE_NAME))
            file = std::move(opened).value();
    }
    if (!platform::log::set_logger(std::make_unique<FileLogger>(std::move(file))))
        return platform::Err{std::string(SET_LOGGER_FAILED)};
    apply_log_level(level_text);
    return platform::ok_unit;
}

void apply_log_level(std::string_view text) { platform::log::set_max_level(level_from_text(text)); }

} // namespace logging
