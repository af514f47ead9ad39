// Our own declaration of the ONNX Runtime C API entries the embedding pipeline calls (ONNX Runtime
// 1.20.1, API version 20). The runtime ships no header here, so this file declares only what is
// used: the exported entry point, the opaque object types, the enum values, and the function table
// entries by slot position and signature.
//
// The table (`OrtApi`) is a plain array of function pointers; slot k sits k pointers past its start,
// and slots never move in later versions. Every entry returning `OrtStatus*` answers null for
// success; a non-null status is a new object whose message belongs to it and must be copied before
// `ReleaseStatus`. Calling convention: the ordinary C ABI of the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

extern "C" {

struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;

using OrtSlot = void (*)();

// Two entries, fixed for every version: the table of a given version (null when unsupported) and
// the version text.
struct OrtApiBase {
    const OrtSlot* (*GetApi)(uint32_t version);
    const char* (*GetVersionString)();
};

const OrtApiBase* OrtGetApiBase();
}

namespace platform::embedding::ort {

inline constexpr uint32_t API_VERSION = 20;

// Enum values as the C ABI passes them (int).
inline constexpr int LOGGING_LEVEL_FATAL = 4;
inline constexpr int GRAPH_OPTIMIZATION_ALL = 99;
inline constexpr int ALLOCATOR_ARENA = 1;
inline constexpr int MEM_TYPE_DEFAULT = 0;
inline constexpr int ELEMENT_FLOAT = 1;
inline constexpr int ELEMENT_INT64 = 7;

// One table entry: its slot position and its C signature.
template <std::size_t Index, class Signature>
struct Entry {};

// clang-format off
inline constexpr Entry<2,   const char*(const OrtStatus*)> GetErrorMessage;
inline constexpr Entry<3,   OrtStatus*(int level, const char* log_id, OrtEnv** out)> CreateEnv;
inline constexpr Entry<8,   OrtStatus*(const OrtEnv*, const void* model, std::size_t bytes, const OrtSessionOptions*, OrtSession** out)> CreateSessionFromArray;
inline constexpr Entry<9,   OrtStatus*(OrtSession*, const OrtRunOptions*, const char* const* input_names, const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names, std::size_t output_count, OrtValue** outputs)> Run;
inline constexpr Entry<10,  OrtStatus*(OrtSessionOptions** out)> CreateSessionOptions;
inline constexpr Entry<23,  OrtStatus*(OrtSessionOptions*, int level)> SetSessionGraphOptimizationLevel;
inline constexpr Entry<24,  OrtStatus*(OrtSessionOptions*, int threads)> SetIntraOpNumThreads;
inline constexpr Entry<30,  OrtStatus*(const OrtSession*, std::size_t* out)> SessionGetInputCount;
inline constexpr Entry<31,  OrtStatus*(const OrtSession*, std::size_t* out)> SessionGetOutputCount;
inline constexpr Entry<36,  OrtStatus*(const OrtSession*, std::size_t index, OrtAllocator*, char** out)> SessionGetInputName;
inline constexpr Entry<37,  OrtStatus*(const OrtSession*, std::size_t index, OrtAllocator*, char** out)> SessionGetOutputName;
inline constexpr Entry<49,  OrtStatus*(const OrtMemoryInfo*, void* data, std::size_t bytes, const int64_t* shape, std::size_t shape_length, int element_type, OrtValue** out)> CreateTensorWithDataAsOrtValue;
inline constexpr Entry<51,  OrtStatus*(OrtValue*, void** out)> GetTensorMutableData;
inline constexpr Entry<60,  OrtStatus*(const OrtTensorTypeAndShapeInfo*, int* out)> GetTensorElementType;
inline constexpr Entry<61,  OrtStatus*(const OrtTensorTypeAndShapeInfo*, std::size_t* out)> GetDimensionsCount;
inline constexpr Entry<62,  OrtStatus*(const OrtTensorTypeAndShapeInfo*, int64_t* dims, std::size_t dims_length)> GetDimensions;
inline constexpr Entry<65,  OrtStatus*(const OrtValue*, OrtTensorTypeAndShapeInfo** out)> GetTensorTypeAndShape;
inline constexpr Entry<69,  OrtStatus*(int allocator_type, int mem_type, OrtMemoryInfo** out)> CreateCpuMemoryInfo;
inline constexpr Entry<76,  OrtStatus*(OrtAllocator*, void* p)> AllocatorFree;
inline constexpr Entry<78,  OrtStatus*(OrtAllocator** out)> GetAllocatorWithDefaultOptions;
inline constexpr Entry<93,  void(OrtStatus*)> ReleaseStatus;
inline constexpr Entry<94,  void(OrtMemoryInfo*)> ReleaseMemoryInfo;
inline constexpr Entry<95,  void(OrtSession*)> ReleaseSession;
inline constexpr Entry<96,  void(OrtValue*)> ReleaseValue;
inline constexpr Entry<99,  void(OrtTensorTypeAndShapeInfo*)> ReleaseTensorTypeAndShapeInfo;
inline constexpr Entry<100, void(OrtSessionOptions*)> ReleaseSessionOptions;
inline constexpr Entry<130, OrtStatus*(OrtSessionOptions*, const char* key, const char* value)> AddSessionConfigEntry;
// clang-format on

// The function table of API_VERSION; `call` casts a slot to its declared signature.
class Api {
public:
    explicit Api(const OrtSlot* slots) : m_slots(slots) {}

    template <std::size_t Index, class R, class... Params, class... Args>
    R call(Entry<Index, R(Params...)>, Args&&... args) const
    {
        return reinterpret_cast<R (*)(Params...)>(m_slots[Index])(std::forward<Args>(args)...);
    }

private:
    const OrtSlot* m_slots;
};

} // namespace platform::embedding::ort
