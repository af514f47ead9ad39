// The model catalogue, the model folders, the status read from a real temporary data directory,
// the JSON forms of the status records, and the folder-name check of the folder to open.
#include "src/models/models.h"
#include "src/models/models_json.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

// Prefix of every expected download URL in the catalogue.
constexpr std::string_view HOST = "https://huggingface.co";

// Writes a file of the given size made of 'x' bytes, creating parent folders. Only the name and
// size matter to the status checks.
void write_file(const fs::path& path, std::size_t bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// The expected values of one catalogue entry. total is what models::total_bytes must return for
// it.
struct CatalogueRow {
    std::string_view id;
    std::string_view query_prefix;
    std::string_view passage_prefix;
    std::size_t dimensions;
    bool cls_pooling;
    std::string_view repository; // the URL path that files 2 to 5 follow
    std::string_view model_path;
    uint64_t total;
};

// The sums are the published totals; the paths are the hosting site's.
TEST(Catalogue, HoldsTheFiveModelsInOrderWithTheirFilesAndSizes)
{
    // Rows are listed in catalogue order, and the test compares by index, so reordering the
    // catalogue fails it.
    const std::vector<CatalogueRow> rows{
        {"bge-small-en-v1.5", "", "", 384, true, "/Qdrant/bge-small-en-v1.5-onnx/resolve/main/",
         "/Qdrant/bge-small-en-v1.5-onnx/resolve/main/model.onnx", 33'702'050},
        {"multilingual-e5-small", "query: ", "passage: ", 384, false, "/Qdrant/multilingual-e5-small-onnx/resolve/main/",
         "/Qdrant/multilingual-e5-small-onnx/resolve/main/model.onnx", 120'702'050},
        {"bge-base-en-v1.5", "", "", 768, true, "/Qdrant/bge-base-en-v1.5-onnx/resolve/main/",
         "/Qdrant/bge-base-en-v1.5-onnx/resolve/main/model.onnx", 110'702'050},
        {"nomic-embed-text-v1.5", "search_query: ", "search_document: ", 768, false,
         "/nomic-ai/nomic-embed-text-v1.5/resolve/main/",
         "/nomic-ai/nomic-embed-text-v1.5/resolve/main/onnx/model_quantized.onnx", 140'702'050},
        {"nomic-embed-text-v1.5-f32", "search_query: ", "search_document: ", 768, false,
         "/nomic-ai/nomic-embed-text-v1.5/resolve/main/", "/nomic-ai/nomic-embed-text-v1.5/resolve/main/onnx/model.onnx",
         550'702'050},
    };
    // The five file names every entry carries, in this order; index 0 is the model weights.
    const std::vector<std::string_view> names{"model.onnx", "tokenizer.json", "config.json", "tokenizer_config.json",
                                              "special_tokens_map.json"};
    ASSERT_EQ(models::MODEL_CATALOGUE.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& entry = models::MODEL_CATALOGUE[i];
        const auto& row = rows[i];
        SCOPED_TRACE(std::string(row.id));
        EXPECT_EQ(entry.id, row.id);
        EXPECT_EQ(entry.query_prefix, row.query_prefix);
        EXPECT_EQ(entry.passage_prefix, row.passage_prefix);
        EXPECT_EQ(entry.dimensions, row.dimensions);
        EXPECT_EQ(entry.cls_pooling, row.cls_pooling);
        EXPECT_EQ(models::total_bytes(entry), row.total);
        // No entry carries a digest. File 0 takes its URL from model_path, files 1 to 4 from
        // repository + name. For example, in the fourth entry file 0 resolves to
        // ".../resolve/main/onnx/model_quantized.onnx", while its stored name is still
        // "model.onnx".
        for (std::size_t f = 0; f < names.size(); ++f) {
            EXPECT_EQ(entry.files[f].name, names[f]);
            EXPECT_FALSE(entry.files[f].sha256.has_value());
            std::string path = f == 0 ? std::string(row.model_path) : std::string(row.repository) + std::string(names[f]);
            EXPECT_EQ(entry.files[f].url, std::string(HOST) + path);
        }
    }
    EXPECT_EQ(models::MODEL_CATALOGUE[0].label, "bge-small-en-v1.5 (default, EN, 384-d)");
    EXPECT_EQ(models::MODEL_CATALOGUE[1].label, "multilingual-e5-small (CJK/multilingual)");
    EXPECT_EQ(models::MODEL_CATALOGUE[2].label, "bge-base-en-v1.5 (higher quality)");
    EXPECT_EQ(models::MODEL_CATALOGUE[3].label, "nomic-embed-text v1.5 (quantized, 768-d)");
    EXPECT_EQ(models::MODEL_CATALOGUE[4].label, "nomic-embed-text v1.5 (full f32, 768-d)");
}

// find_model returns a pointer into MODEL_CATALOGUE itself (the addresses are compared). Any
// difference in letter case, a trailing space, the empty string or a prefix of an id gives
// nullptr.
TEST(Catalogue, FindsIdsByExactBytesOnly)
{
    for (const auto& entry : models::MODEL_CATALOGUE)
        EXPECT_EQ(models::find_model(entry.id), &entry);
    for (std::string_view other : {"BGE-small-en-v1.5", "bge-small-en-v1.5 ", "", "nomic-embed-text"})
        EXPECT_EQ(models::find_model(other), nullptr) << other;
}

TEST(ModelDir, IsTheIdUnderModelsOfTheDataDirectory)
{
    EXPECT_EQ(models::models_dir("/data"), fs::path("/data/models"));
    // model_dir joins any id under models/ without checking it against the catalogue.
    EXPECT_EQ(models::model_dir("/data", "not-in-the-catalogue"), fs::path("/data/models/not-in-the-catalogue"));
}

struct StatusCase {
    std::string name;
    std::vector<std::pair<std::string, std::size_t>> files; // written into the model folder
    bool downloaded;
    // Indexed by catalogue file position, like present.
    std::vector<uint64_t> sizes; // per catalogue file, 0 for absent
    std::vector<bool> present;
};

TEST(ModelStatus, CountsTheFilesUnderTheirFinalNames)
{
    // A model counts as downloaded only when all five final names exist. Sizes are not compared
    // with the catalogue, so zero-byte files and a model.onnx larger than listed both count. A
    // ".part" file never stands in for its final name. present_bytes sums the sizes found; for
    // "four of five" that is 10+20+3+0+4 = 37.
    const std::vector<StatusCase> cases{
        {"no folder", {}, false, {0, 0, 0, 0, 0}, {false, false, false, false, false}},
        {"four of five",
         {{"model.onnx", 10}, {"tokenizer.json", 20}, {"config.json", 3}, {"special_tokens_map.json", 4}},
         false, {10, 20, 3, 0, 4}, {true, true, true, false, true}},
        {"empty files count",
         {{"model.onnx", 0}, {"tokenizer.json", 0}, {"config.json", 0}, {"tokenizer_config.json", 0},
          {"special_tokens_map.json", 0}},
         true, {0, 0, 0, 0, 0}, {true, true, true, true, true}},
        {"larger than the catalogue",
         {{"model.onnx", 34'000'000}, {"tokenizer.json", 1}, {"config.json", 1}, {"tokenizer_config.json", 1},
          {"special_tokens_map.json", 1}},
         true, {34'000'000, 1, 1, 1, 1}, {true, true, true, true, true}},
        {"a partial model.onnx",
         {{"model.onnx.part", 5}, {"tokenizer.json", 1}, {"config.json", 1}, {"tokenizer_config.json", 1},
          {"special_tokens_map.json", 1}},
         false, {0, 1, 1, 1, 1}, {false, true, true, true, true}},
    };
    const auto& entry = models::MODEL_CATALOGUE[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh data directory per case, so files from one case never reach the next. The "no
        // folder" case shows a missing folder is not an error.
        test_support::TempDir data;
        for (const auto& [name, bytes] : c.files)
            write_file(models::model_dir(data.path(), entry.id) / name, bytes);

        auto status = models::model_status(data.path(), entry.id);
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(status->id, entry.id);
        EXPECT_EQ(status->downloaded, c.downloaded);
        // total_bytes stays the catalogue's sum for the first entry, whatever lies on disk.
        EXPECT_EQ(status->total_bytes, 33'702'050u);
        uint64_t present_bytes = 0;
        ASSERT_EQ(status->files.size(), 5u);
        for (std::size_t f = 0; f < 5; ++f) {
            EXPECT_EQ(status->files[f], (models::ModelFileStatus{std::string(entry.files[f].name), c.present[f], c.sizes[f]}));
            present_bytes += c.sizes[f];
        }
        EXPECT_EQ(status->present_bytes, present_bytes);
    }
}

TEST(ModelStatus, FailsForAnIdOutsideTheCatalogue)
{
    test_support::TempDir data;
    // The lookup is by exact bytes, as in find_model, so a wrong-case id is an error rather than
    // an empty status.
    auto status = models::model_status(data.path(), "BGE-small-en-v1.5");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Unknown model id: BGE-small-en-v1.5");
}

// A link at a model file is not followed (loading refuses it): absent, whether it leads to a file
// or to itself; a link at the models folder fails the status, naming it.
TEST(ModelStatus, LinksAreNotFollowed)
{
    test_support::TempDir data;
    fs::path folder = models::model_dir(data.path(), "bge-small-en-v1.5");
    fs::create_directories(folder);
    write_file(data.path() / "elsewhere", 7);
    // An absolute link to a real 7-byte file, and below a relative link named "config.json" that
    // points at itself. Both must read as absent with size 0.
    fs::create_symlink(data.path() / "elsewhere", folder / "model.onnx");
    fs::create_symlink("config.json", folder / "config.json");
    auto status = models::model_status(data.path(), "bge-small-en-v1.5");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_FALSE(status->downloaded);
    EXPECT_EQ(status->files[0], (models::ModelFileStatus{"model.onnx", false, 0}));
    EXPECT_EQ(status->files[2], (models::ModelFileStatus{"config.json", false, 0}));

    // The real folder is moved aside and replaced by a link to it. The status must then fail,
    // naming the link's own path.
    fs::rename(data.path() / "models", data.path() / "real");
    fs::create_directory_symlink(data.path() / "real", data.path() / "models");
    auto linked = models::model_status(data.path(), "bge-small-en-v1.5");
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error(), (data.path() / "models").string() + " is a symbolic link, and no link in the data folder is followed");
}

TEST(ModelStatusJson, WritesTheRecordsWithTheirMemberNamesInOrder)
{
    // Fields in order: id, downloaded, files, present_bytes, total_bytes. The JSON uses camelCase
    // names (presentBytes, totalBytes) and keeps that member order.
    models::ModelStatus status{"bge-small-en-v1.5", false,
                               {{"model.onnx", true, 12}, {"tokenizer.json", false, 0}}, 12, 33'702'050};
    EXPECT_EQ(platform::json::write(status),
              R"({"id":"bge-small-en-v1.5","downloaded":false,"files":[{"name":"model.onnx","present":true,"size":12},)"
              R"({"name":"tokenizer.json","present":false,"size":0}],"presentBytes":12,"totalBytes":33702050})");
    models::EmbeddingModelInfo info{"bge-small-en-v1.5", "bge-small-en-v1.5 (default, EN, 384-d)", 384,
                                    {"bge-small-en-v1.5", true, {}, 0, 1}};
    // EmbeddingModelInfo nests the status record under "status", after id, displayName and
    // dimensions.
    EXPECT_EQ(platform::json::write(info),
              R"j({"id":"bge-small-en-v1.5","displayName":"bge-small-en-v1.5 (default, EN, 384-d)","dimensions":384,)j"
              R"j("status":{"id":"bge-small-en-v1.5","downloaded":true,"files":[],"presentBytes":0,"totalBytes":1}})j");
}

TEST(FolderToOpen, IsTheModelsFolderOrOneModelFolderInsideIt)
{
    auto all = models::folder_to_open("/data", std::nullopt);
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(*all, fs::path("/data/models"));
    // Any single folder name is accepted, including ids outside the catalogue, names with spaces
    // or dots, and a leading ".." that is not the whole name.
    for (std::string id : {"multilingual-e5-small", "not catalogued", "..hidden", "a.b"}) {
        auto one = models::folder_to_open("/data", id);
        ASSERT_TRUE(one.ok()) << id << ": " << one.error();
        EXPECT_EQ(*one, fs::path("/data/models") / id);
    }
}

// A model id that is not one folder name would create or reveal a folder outside models/.
TEST(FolderToOpen, RefusesIdsThatAreNotOneFolderName)
{
    // Refused: empty, ".", "..", and anything holding a slash, a backslash or a NUL. The message
    // quotes the id with escapes, so a backslash shows doubled and NUL as \x00.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", R"(Invalid model id: "" (a model id is one folder name))"},
        {".", R"(Invalid model id: "." (a model id is one folder name))"},
        {"..", R"(Invalid model id: ".." (a model id is one folder name))"},
        {"../../.ssh", R"(Invalid model id: "../../.ssh" (a model id is one folder name))"},
        {"/etc", R"(Invalid model id: "/etc" (a model id is one folder name))"},
        {"a/b", R"(Invalid model id: "a/b" (a model id is one folder name))"},
        {"a\\b", R"(Invalid model id: "a\\b" (a model id is one folder name))"},
        {std::string("a\0b", 3), R"(Invalid model id: "a\x00b" (a model id is one folder name))"},
    };
    for (const auto& [id, text] : cases) {
        auto folder = models::folder_to_open("/data", id);
        ASSERT_FALSE(folder.ok()) << id;
        EXPECT_EQ(folder.error(), text);
    }
}

} // namespace
