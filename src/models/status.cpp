/*
 * Reports how much of a catalog model is on disk and builds the paths of model folders.
 * model_status checks the id against the catalog, opens the model's folder without creating it and
 * reads each catalog file's length from it. folder_to_open checks a caller's id before joining it,
 * while models_dir and model_dir only join paths and check nothing.
 */
#include "src/models/models.h"

#include "src/models/file_length.h"

#include <fmt/format.h>

namespace models {

namespace {

constexpr std::string_view MODELS_FOLDER = "models";

// True only for a name that stays one level below the models folder: "", ".", "..", "a/b" and
// "..\\x" are all rejected.
bool is_one_folder_name(std::string_view name)
{
    // The length 3 is given so the NUL belongs to the view; a view built from the literal alone
    // would end before it.
    constexpr std::string_view separators_and_nul("/\\\0", 3);
    return !name.empty() && name != "." && name != ".." && name.find_first_of(separators_and_nul) == std::string_view::npos;
}

} // namespace

std::filesystem::path models_dir(const std::filesystem::path& data_dir)
{
    return data_dir / MODELS_FOLDER;
}

std::filesystem::path model_dir(const std::filesystem::path& data_dir, std::string_view id)
{
    return models_dir(data_dir) / id;
}

platform::Result<std::optional<platform::files::Folder>> open_model_folder(const std::filesystem::path& data_dir,
                                                                           std::string_view id, bool create)
{
    // model_dir with an empty base yields the relative path "models/<id>", which is opened beneath
    // data_dir.
    return platform::files::Folder::open(data_dir, model_dir({}, id), create);
}

platform::Result<ModelStatus> model_status(const std::filesystem::path& data_dir, std::string_view id)
{
    const ModelCatalogEntry* entry = find_model(id);
    if (entry == nullptr)
        return platform::Err{fmt::format("Unknown model id: {}", id)};
    const auto folder = TRY(open_model_folder(data_dir, id, /*create=*/false));
    // downloaded starts true and is ANDed with each file's presence, so one absent file makes it
    // false; the total comes from the catalog, not the disk.
    ModelStatus status{std::string(id), true, {}, 0, total_bytes(*entry)};
    for (const ModelFileSpec& file : entry->files) {
        std::optional<uint64_t> length;
        // Without a folder every file counts as absent, with size 0.
        if (folder)
            length = TRY(length_if_present(*folder, file.name));
        status.files.push_back({std::string(file.name), length.has_value(), length.value_or(0)});
        status.present_bytes += length.value_or(0);
        status.downloaded = status.downloaded && length.has_value();
    }
    return status;
}

platform::Result<std::filesystem::path> folder_to_open(const std::filesystem::path& data_dir,
                                                       const std::optional<std::string>& model_id)
{
    if (!model_id)
        return models_dir(data_dir);
    if (!is_one_folder_name(*model_id))
        return platform::Err{fmt::format("Invalid model id: {:?} (a model id is one folder name)", *model_id)};
    return model_dir(data_dir, *model_id);
}

} // namespace models
