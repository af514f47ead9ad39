// The JSON forms of the model status records, for platform/json: member names in declared order.
//   ModelFileStatus    {"name":"model.onnx","present":true,"size":33000000}
//   ModelStatus        {"id":"...","downloaded":false,"files":[ModelFileStatus x5],"presentBytes":0,"totalBytes":33702050}
//   EmbeddingModelInfo {"id":"...","displayName":"...","dimensions":384,"status":ModelStatus}
#pragma once

#include "platform/json/json.h"
#include "src/models/models.h"

// Gives ModelFileStatus its JSON form; each key comes from the field list below, not from the C++
// member name.
template <>
struct platform::json::Record<models::ModelFileStatus> {
    static constexpr std::string_view name = "ModelFileStatus";
    // Each entry pairs a JSON key with a member pointer, and the tuple's order is the order of
    // members in the JSON object, so moving an entry changes the output.
    static constexpr auto fields = std::tuple{
        field("name", &models::ModelFileStatus::name),
        field("present", &models::ModelFileStatus::present),
        field("size", &models::ModelFileStatus::size),
    };
};

template <>
struct platform::json::Record<models::ModelStatus> {
    static constexpr std::string_view name = "ModelStatus";
    // The byte counts are written under the camelCase keys presentBytes and totalBytes while the
    // members are present_bytes and total_bytes; the key text is what readers of the JSON see.
    static constexpr auto fields = std::tuple{
        field("id", &models::ModelStatus::id),
        field("downloaded", &models::ModelStatus::downloaded),
        field("files", &models::ModelStatus::files),
        field("presentBytes", &models::ModelStatus::present_bytes),
        field("totalBytes", &models::ModelStatus::total_bytes),
    };
};

template <>
struct platform::json::Record<models::EmbeddingModelInfo> {
    static constexpr std::string_view name = "EmbeddingModelInfo";
    // status holds a ModelStatus, the record described above, so it appears as a nested object.
    static constexpr auto fields = std::tuple{
        field("id", &models::EmbeddingModelInfo::id),
        field("displayName", &models::EmbeddingModelInfo::display_name),
        field("dimensions", &models::EmbeddingModelInfo::dimensions),
        field("status", &models::EmbeddingModelInfo::status),
    };
};
