// index_document_cmd: the settings' embedder, then rag::index_document with progress reports on
// the page's channel. Only failures of the indexing itself are logged here.
#include "platform/log/log.h"
#include "src/app/commands/commands.h"
#include "src/llm/embed/selection/selection.h"
#include "src/rag/rag.h"

namespace app::commands {

namespace {

// Every log line of this command is written under this target name.
constexpr std::string_view LOG_TARGET = "quorel_pdf_lib";

// Passed to build_embedder as its choice callback, so the log shows which embedder was picked; any
// choice that is not remote is read as local.
void log_choice(const llm::embed::selection::Choice& choice)
{
    using namespace llm::embed::selection;
    if (const auto* remote = std::get_if<RemoteChoice>(&choice)) {
        platform::log::debug(LOG_TARGET, "using remote embedder: base_url={} model={}", remote->base_url, remote->model);
    } else {
        const auto& local = std::get<LocalChoice>(choice);
        platform::log::debug(LOG_TARGET, "using local embedder: model_id={} dir={}", local.model_id,
                             local.model_dir.string());
    }
}

} // namespace

platform::Status<> index_document_cmd(IndexDocumentCmdArgs args)
{
    namespace log = platform::log;
    log::info(LOG_TARGET, "index_document_cmd start: file_hash={}", args.file_hash);
    // A failed settings load or embedder build leaves through TRY with its own error and without
    // the error log below.
    settings::Settings settings = TRY(db::load_settings(*args.state));
    log::debug(LOG_TARGET, "index settings: backend={} model={}", settings.embed_backend, settings.embed_model);
    std::unique_ptr<llm::embed::Embedder> embedder =
        TRY(llm::embed::selection::build_embedder(settings, args.app, log_choice));
    log::debug(LOG_TARGET, "embedder created, dimensions={}", embedder->dimensions());

    // A report that cannot be delivered is dropped; indexing goes on.
    auto report = [&](uint64_t done, uint64_t total) { (void)args.progress.send(IndexProgress{done, total}); };
    // The indexing calls report with the step reached and the page total; pages are passed by
    // reference from args.
    auto indexed = rag::index_document(*args.state, args.file_hash, args.pages, *embedder, report);
    if (!indexed) {
        // The same display text goes to the log and becomes the rejection text, so the page sees
        // the message that was logged.
        std::string text = indexed.error().display();
        log::error(LOG_TARGET, "index_document failed: {}", text);
        return platform::Err{std::move(text)};
    }
    // Reached only when indexing succeeded.
    log::info(LOG_TARGET, "index_document_cmd finished successfully");
    return platform::ok_unit;
}

} // namespace app::commands
