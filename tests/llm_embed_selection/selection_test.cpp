// build_embedder over real parts: a temporary data directory (with a tiny ONNX model installed as a
// catalogued one where a case needs it), the key store on a private Secret Service, and a loopback
// fake endpoint for the remote embedder's requests.
#include "src/llm/embed/selection/selection.h"

#include "src/models/models.h"
#include "src/portable/portable.h"
#include "src/secrets/secrets.h"
#include "tests/embedding_fixtures/tiny_models.h"
#include "tests/fake_openai/fake_openai.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

namespace fs = std::filesystem;
using llm::embed::selection::Choice;
using llm::embed::selection::LocalChoice;
using llm::embed::selection::RemoteChoice;

// Each test gets a fresh temporary XDG data root and its own app handle. m_data_dir is only known
// after SetUp, so install_tiny_model and the expected folder strings are computed inside the test
// bodies, never in member initialisers.
class BuildEmbedder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The data directory is $XDG_DATA_HOME/<identifier>, the identifier here empty.
        ::setenv("XDG_DATA_HOME", m_dir.path().c_str(), 1);
        // This must run after the setenv above, so the resolved path lies inside the temporary
        // directory and a case never writes into the user's real data folder.
        m_data_dir = portable::data_dir(m_app.path());
    }

    // Copies every wordpiece fixture file into the folder of a catalogued id, so build_embedder
    // finds that id's folder filled without anything being downloaded. std::filesystem::copy_file
    // fails when a target exists, so each id is installed at most once per test.
    void install_tiny_model(std::string_view id)
    {
        fs::path folder = models::model_dir(m_data_dir, id);
        fs::create_directories(folder);
        for (const auto& name : tiny_models::model_files())
            fs::copy_file(tiny_models::folder("wordpiece") / name, folder / name);
    }

    // What the listener was told, as text: "remote <base url>|<model>" or "local <id>|<dir>".
    struct Built {
        platform::Result<std::unique_ptr<llm::embed::Embedder>> embedder;
        // One rendered string per listener call, in call order; an empty vector means the listener
        // was never invoked.
        std::vector<std::string> told;
    };
    // The listener renders each Choice into the text form above. get_if picks out RemoteChoice,
    // and every other alternative is read as a LocalChoice.
    Built build(const settings::Settings& settings)
    {
        std::vector<std::string> told;
        auto embedder = llm::embed::selection::build_embedder(settings, m_app, [&](const Choice& choice) {
            if (const auto* remote = std::get_if<RemoteChoice>(&choice))
                told.push_back("remote " + std::string(remote->base_url) + "|" + std::string(remote->model));
            else
                told.push_back("local " + std::string(std::get<LocalChoice>(choice).model_id) + "|" +
                               std::get<LocalChoice>(choice).model_dir.string());
        });
        return {std::move(embedder), std::move(told)};
    }

    test_support::TempDir m_dir;
    platform::AppHandle m_app{std::make_shared<platform::AppCore>(platform::AppContext{})};
    fs::path m_data_dir;
};

TEST_F(BuildEmbedder, ChoosesByTheExactBackendAndTheCatalogue)
{
    install_tiny_model("bge-small-en-v1.5");
    const std::string bge_dir = models::model_dir(m_data_dir, "bge-small-en-v1.5").string();
    const std::string nomic_dir = models::model_dir(m_data_dir, "nomic-embed-text-v1.5").string();
    struct Case {
        std::string backend;
        std::optional<std::string> base_url;
        std::optional<std::string> remote_model;
        std::string local_model;
        std::string id_or_error;
        size_t dimensions; // 0 for a failure
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"remote", "http://127.0.0.1:9/v1//", "m", "nope", "remote:http://127.0.0.1:9/v1/m", 1536,
         {"remote http://127.0.0.1:9/v1//|m"}},
        {"remote", std::nullopt, std::nullopt, "nope", "remote:/", 1536, {"remote |"}},
        {"Remote", "http://127.0.0.1:9", "m", "bge-small-en-v1.5", "local:bge-small-en-v1.5", 384,
         {"local bge-small-en-v1.5|" + bge_dir}},
        {" remote", "http://127.0.0.1:9", "m", "nomic-embed-text-v1.5",
         "Model 'nomic-embed-text-v1.5' is not downloaded \u2014 open Settings to download it", 0,
         {"local nomic-embed-text-v1.5|" + nomic_dir}},
        {"local", std::nullopt, std::nullopt, "BGE-small-en-v1.5", "Unknown embedding model: BGE-small-en-v1.5", 0, {}},
    };
    for (const Case& c : cases) {
        settings::Settings settings;
        settings.embed_backend = c.backend;
        settings.embed_base_url = c.base_url;
        settings.embed_model_remote = c.remote_model;
        settings.embed_model = c.local_model;
        Built built = build(settings);
        // The listener is checked before success or failure, so the cases show which failures
        // still announce a choice: a missing download does, an uncatalogued id does not.
        EXPECT_EQ(built.told, c.told) << c.backend << " " << c.local_model;
        // A dimensions value of 0 marks a failure row, and id_or_error then holds the expected
        // error text.
        if (c.dimensions == 0) {
            ASSERT_FALSE(built.embedder.ok()) << c.id_or_error;
            EXPECT_EQ(built.embedder.error(), c.id_or_error);
            continue;
        }
        ASSERT_TRUE(built.embedder.ok()) << built.embedder.error();
        EXPECT_EQ((*built.embedder)->id(), c.id_or_error);
        EXPECT_EQ((*built.embedder)->dimensions(), c.dimensions) << c.id_or_error;
    }
}

// The backend is left at its default, so this depends on the installed tiny model being chosen,
// loaded and able to embed a query. Only non-emptiness is checked, not a length.
TEST_F(BuildEmbedder, TheLocalEmbedderRunsTheInstalledModel)
{
    install_tiny_model("multilingual-e5-small");
    settings::Settings settings;
    settings.embed_model = "multilingual-e5-small";
    Built built = build(settings);
    ASSERT_TRUE(built.embedder.ok()) << built.embedder.error();
    const std::string texts[] = {"hello world"};
    auto vectors = (*built.embedder)->embed(texts, llm::embed::EmbedKind::Query);
    ASSERT_TRUE(vectors.ok()) << vectors.error().display();
    ASSERT_EQ(vectors->size(), 1u);
    EXPECT_FALSE(vectors->front().empty());
}

TEST_F(BuildEmbedder, TheRemoteEmbedderSendsTheStoredEmbeddingKey)
{
    fake_openai::Server server;
    settings::Settings settings;
    settings.embed_backend = "remote";
    settings.embed_base_url = server.url();
    settings.embed_model_remote = "m";
    const std::string texts[] = {"t"};
    // Every call builds a fresh embedder and sends one request, then returns the Authorization
    // header of the last request the fake server recorded. That shows which key is read at that
    // moment.
    auto authorization_sent = [&] {
        Built built = build(settings);
        EXPECT_TRUE(built.embedder.ok());
        EXPECT_TRUE((*built.embedder)->embed(texts, llm::embed::EmbedKind::Document).ok());
        return server.requests().back().header("Authorization");
    };

    // Clearing the slot first keeps the result independent of keys left by other runs. With no
    // key, the header is absent altogether rather than sent empty.
    secrets::delete_api_key(secrets::KeySlot::Embed);
    EXPECT_EQ(authorization_sent(), std::nullopt);
    secrets::set_api_key(secrets::KeySlot::Embed, "embed-key");
    // The chat key is set too, so the expected header shows that the Embed slot is read, not the
    // Chat slot.
    secrets::set_api_key(secrets::KeySlot::Chat, "chat-key");
    EXPECT_EQ(authorization_sent(), "Bearer embed-key");
    // Both slots are cleared at the end so later tests start without stored keys.
    secrets::delete_api_key(secrets::KeySlot::Embed);
    secrets::delete_api_key(secrets::KeySlot::Chat);
}

} // namespace
