/*
 * Wraps the ONNX Runtime C function table behind OnnxSession and OutputTensor. A function-local
 * static builds the table, environment and CPU memory info once, and create and run both check
 * that this worked, repeating any failure text on every later call. create sets options, loads the
 * model from memory and copies the input names and the first output name. run wraps the caller's
 * buffers as tensors, asks for the first output only, and hands it back as an OutputTensor that
 * releases the runtime value when it goes.
 */
#include "platform/embedding/onnx_session.h"

#include "platform/embedding/ort_api.h"
#include "platform/processors/processors.h"

#include <fmt/format.h>

#include <memory>
#include <tuple>
#include <type_traits>

namespace platform::embedding {

namespace {

// The runtime's own loggers would print to standard error; every failure comes back as a status
// whose message becomes the error text instead.
constexpr int ENVIRONMENT_LOG_LEVEL = ort::LOGGING_LEVEL_FATAL;
constexpr const char* ENVIRONMENT_LOG_ID = "quorel";

// What the process needs of the runtime, made once: the table, the environment (a process-wide
// object of the runtime) and the CPU memory description of input tensors. Never released: sessions
// may be dropped by static destructors of other modules after this one's would have run.
struct OnnxRuntime {
    // Built over null when the runtime lacks API_VERSION; failure is then set, so ready_runtime
    // stops every caller before the table is used.
    const ort::Api api;
    OrtEnv* env = nullptr;
    OrtMemoryInfo* cpu_memory = nullptr;
    // Empty only when the environment and memory info were both made; otherwise the runtime's or
    // our message.
    std::string failure;
};

std::string take_message(const ort::Api& api, OrtStatus* status)
{
    // The copy must be taken while the status is still alive, because the message belongs to it.
    std::string message = api.call(ort::GetErrorMessage, status);
    api.call(ort::ReleaseStatus, status);
    return message;
}

Status<> check(const ort::Api& api, OrtStatus* status)
{
    if (status == nullptr)
        return ok_unit;
    return Err{take_message(api, status)};
}

const OnnxRuntime& onnx_runtime()
{
    // A function-local static is initialised once even with concurrent first callers, so sessions
    // made on several threads share one environment.
    static const OnnxRuntime instance = [] {
        const OrtSlot* slots = OrtGetApiBase()->GetApi(ort::API_VERSION);
        if (slots == nullptr)
            return OnnxRuntime{ort::Api(nullptr), nullptr, nullptr,
                           fmt::format("ONNX OnnxRuntime {} does not offer API version {}",
                                       OrtGetApiBase()->GetVersionString(), ort::API_VERSION)};
        OnnxRuntime made{ort::Api(slots), nullptr, nullptr, {}};
        // A failed CreateEnv returns at once, before the memory info is made.
        if (OrtStatus* status = made.api.call(ort::CreateEnv, ENVIRONMENT_LOG_LEVEL, ENVIRONMENT_LOG_ID, &made.env)) {
            made.failure = take_message(made.api, status);
            return made;
        }
        if (OrtStatus* status =
                made.api.call(ort::CreateCpuMemoryInfo, ort::ALLOCATOR_ARENA, ort::MEM_TYPE_DEFAULT, &made.cpu_memory))
            made.failure = take_message(made.api, status);
        return made;
    }();
    return instance;
}

Result<const OnnxRuntime*> ready_runtime()
{
    const OnnxRuntime& instance = onnx_runtime();
    if (!instance.failure.empty())
        return Err{instance.failure};
    return &instance;
}

// unique_ptr deleter for a runtime object: Release names the table entry, looked up through the
// shared runtime when the object goes.
template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T* object) const { onnx_runtime().api.call(Release, object); }
};

using SessionOptions = std::unique_ptr<OrtSessionOptions, Releaser<ort::ReleaseSessionOptions>>;
using Session = std::unique_ptr<OrtSession, Releaser<ort::ReleaseSession>>;
using Value = std::unique_ptr<OrtValue, Releaser<ort::ReleaseValue>>;
using TypeAndShape = std::unique_ptr<OrtTensorTypeAndShapeInfo, Releaser<ort::ReleaseTensorTypeAndShapeInfo>>;

// A name string of the session getters, copied and handed back to its allocator at once.
Result<std::string> take_name(const ort::Api& api, OrtAllocator* allocator, OrtStatus* status, char* name)
{
    // When the getter failed, the name is not handed back; on success it is copied before
    // AllocatorFree, and a failing free discards the copy.
    TRY(check(api, status));
    std::string copy = name;
    TRY(check(api, api.call(ort::AllocatorFree, allocator, name)));
    return copy;
}

Result<std::vector<std::string>> input_names_of(const ort::Api& api, OrtSession* session, OrtAllocator* allocator)
{
    std::size_t count = 0;
    TRY(check(api, api.call(ort::SessionGetInputCount, session, &count)));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        OrtStatus* status = api.call(ort::SessionGetInputName, session, i, allocator, &name);
        names.push_back(TRY(take_name(api, allocator, status, name)));
    }
    return names;
}

Result<std::string> first_output_name_of(const ort::Api& api, OrtSession* session, OrtAllocator* allocator)
{
    std::size_t count = 0;
    TRY(check(api, api.call(ort::SessionGetOutputCount, session, &count)));
    if (count == 0)
        return Err{std::string("the model has no output")};
    char* name = nullptr;
    OrtStatus* status = api.call(ort::SessionGetOutputName, session, std::size_t{0}, allocator, &name);
    return take_name(api, allocator, status, name);
}

// A temporary unique_ptr reuses the runtime deleter, and unique_ptr skips its deleter for null, so
// moved-from objects release nothing.
void release_value(OrtValue* value) { Value{value}.reset(); }
void release_session(OrtSession* session) { Session{session}.reset(); }

} // namespace

// The span is copied as is, since it points into the runtime's buffer held by m_value, not into
// the object.
OutputTensor::OutputTensor(OutputTensor&& other) noexcept
    : m_value(std::exchange(other.m_value, nullptr)), m_shape(std::move(other.m_shape)), m_values(other.m_values) {}

OutputTensor& OutputTensor::operator=(OutputTensor&& other) noexcept
{
    if (this != &other) {
        // The inner exchange takes other's value and leaves it null; the outer one stores it here
        // and returns the old value, which is released.
        release_value(std::exchange(m_value, std::exchange(other.m_value, nullptr)));
        m_shape = std::move(other.m_shape);
        m_values = other.m_values;
    }
    return *this;
}

OutputTensor::~OutputTensor() { release_value(m_value); }

Result<OnnxSession> OnnxSession::create(std::string_view model_bytes)
{
    const OnnxRuntime* rt = TRY(ready_runtime());
    const ort::Api& api = rt->api;

    OrtSessionOptions* raw_options = nullptr;
    TRY(check(api, api.call(ort::CreateSessionOptions, &raw_options)));
    SessionOptions options(raw_options);
    TRY(check(api, api.call(ort::SetIntraOpNumThreads, options.get(), static_cast<int>(usable_processors()))));
    TRY(check(api, api.call(ort::SetSessionGraphOptimizationLevel, options.get(), ort::GRAPH_OPTIMIZATION_ALL)));
    TRY(check(api, api.call(ort::AddSessionConfigEntry, options.get(), "session.intra_op.allow_spinning", "0")));
    TRY(check(api, api.call(ort::AddSessionConfigEntry, options.get(), "session.inter_op.allow_spinning", "0")));

    OrtSession* raw_session = nullptr;
    // options is released when create returns, on success or failure.
    TRY(check(api, api.call(ort::CreateSessionFromArray, rt->env, static_cast<const void*>(model_bytes.data()),
                            model_bytes.size(), options.get(), &raw_session)));
    // From here an early return from the name queries releases the session.
    Session session(raw_session);

    OrtAllocator* allocator = nullptr;
    TRY(check(api, api.call(ort::GetAllocatorWithDefaultOptions, &allocator)));
    auto inputs = TRY(input_names_of(api, session.get(), allocator));
    auto output = TRY(first_output_name_of(api, session.get(), allocator));
    return OnnxSession(session.release(), std::move(inputs), std::move(output));
}

Result<OutputTensor> OnnxSession::run(std::span<const InputTensor> inputs) const
{
    const OnnxRuntime* rt = TRY(ready_runtime());
    const ort::Api& api = rt->api;

    std::vector<std::string> names;
    std::vector<Value> values;
    names.reserve(inputs.size());
    values.reserve(inputs.size());
    for (const InputTensor& input : inputs) {
        // The runtime only reads input buffers; its creation call is not const-qualified.
        auto [data, bytes, element_type] = std::visit(
            [](auto span) {
                using Element = typename decltype(span)::element_type;
                // The span's element type picks the runtime code: const float gives ELEMENT_FLOAT,
                // const int64_t gives ELEMENT_INT64. The byte size is size_bytes, so three int64
                // ids give 24 bytes.
                return std::tuple{const_cast<void*>(static_cast<const void*>(span.data())), span.size_bytes(),
                                  std::is_same_v<Element, const float> ? ort::ELEMENT_FLOAT : ort::ELEMENT_INT64};
            },
            input.values);
        OrtValue* value = nullptr;
        TRY(check(api, api.call(ort::CreateTensorWithDataAsOrtValue, rt->cpu_memory, data, bytes, input.shape.data(),
                                input.shape.size(), element_type, &value)));
        // values owns each tensor wrapper as soon as it is made, so a failure on a later input
        // releases the earlier ones.
        values.emplace_back(value);
        names.emplace_back(input.name);
    }
    std::vector<const char*> name_pointers;
    std::vector<const OrtValue*> value_pointers;
    // The pointer arrays are built only after both vectors stop growing, so the c_str and get
    // pointers stay valid through Run.
    for (std::size_t i = 0; i < values.size(); ++i) {
        name_pointers.push_back(names[i].c_str());
        value_pointers.push_back(values[i].get());
    }

    const char* output_name = m_output_name.c_str();
    OrtValue* raw_output = nullptr;
    TRY(check(api, api.call(ort::Run, m_session, nullptr, name_pointers.data(), value_pointers.data(),
                            value_pointers.size(), &output_name, std::size_t{1}, &raw_output)));
    Value output(raw_output);

    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    TRY(check(api, api.call(ort::GetTensorTypeAndShape, output.get(), &raw_info)));
    TypeAndShape info(raw_info);
    int element_type = 0;
    TRY(check(api, api.call(ort::GetTensorElementType, info.get(), &element_type)));
    if (element_type != ort::ELEMENT_FLOAT)
        return Err{fmt::format("model output '{}' holds elements of type {}, not 32-bit floats", m_output_name,
                               element_type)};
    std::size_t rank = 0;
    TRY(check(api, api.call(ort::GetDimensionsCount, info.get(), &rank)));
    std::vector<int64_t> shape(rank);
    TRY(check(api, api.call(ort::GetDimensions, info.get(), shape.data(), rank)));
    // The element count is the product of the dimensions: [2, 7, 384] gives 5376 floats, and a
    // rank-0 shape gives 1.
    std::size_t count = 1;
    for (int64_t dimension : shape)
        count *= static_cast<std::size_t>(dimension);
    void* data = nullptr;
    TRY(check(api, api.call(ort::GetTensorMutableData, output.get(), &data)));
    // The span points into the runtime's output buffer; OutputTensor keeps the OrtValue alive so
    // the span stays valid.
    std::span<const float> floats(static_cast<const float*>(data), count);
    return OutputTensor(output.release(), std::move(shape), floats);
}

OnnxSession::OnnxSession(OnnxSession&& other) noexcept
    : m_session(std::exchange(other.m_session, nullptr)), m_input_names(std::move(other.m_input_names)),
      m_output_name(std::move(other.m_output_name)) {}

OnnxSession& OnnxSession::operator=(OnnxSession&& other) noexcept
{
    if (this != &other) {
        // The same exchange as for OutputTensor: the old session is released, and other is left
        // null, so its destructor does nothing.
        release_session(std::exchange(m_session, std::exchange(other.m_session, nullptr)));
        m_input_names = std::move(other.m_input_names);
        m_output_name = std::move(other.m_output_name);
    }
    return *this;
}

OnnxSession::~OnnxSession() { release_session(m_session); }

} // namespace platform::embedding
