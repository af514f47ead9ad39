// One ONNX Runtime inference session, made from model bytes in memory and run on the runtime's
// default CPU provider (no other provider is ever enabled). It knows tensors, not tokens or texts.
//
// Every session gets the same options: the machine's logical cores as intra-op threads (the
// runtime's own default can leave a single thread), idle workers that sleep instead of spinning,
// and every graph optimisation. The runtime's process-wide environment is made on first use and
// kept for the life of the process. A session is only read once made: any thread may run it, and
// several runs may overlap.
#pragma once

#include "platform/base/result.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct OrtSession;
struct OrtValue;

namespace platform::embedding {

// An input over the caller's buffer, which must stay unchanged until the run returns.
struct InputTensor {
    std::string_view name;
    std::variant<std::span<const int64_t>, std::span<const float>> values;
    std::vector<int64_t> shape;
};

// The first output of a run, a tensor of 32-bit floats held by the runtime until this goes.
class OutputTensor {
public:
    std::span<const int64_t> shape() const { return m_shape; }
    std::span<const float> values() const { return m_values; }

    OutputTensor(OutputTensor&& other) noexcept;
    OutputTensor& operator=(OutputTensor&& other) noexcept;
    ~OutputTensor();

private:
    friend class OnnxSession;
    OutputTensor(OrtValue* value, std::vector<int64_t> shape, std::span<const float> values)
        : m_value(value), m_shape(std::move(shape)), m_values(values) {}

    OrtValue* m_value;
    std::vector<int64_t> m_shape;
    std::span<const float> m_values;
};

class OnnxSession {
public:
    // Fails with the runtime's own message when the bytes are not a model it can load.
    static Result<OnnxSession> create(std::string_view model_bytes);

    // The graph's inputs, in the model's order, and its first output.
    const std::vector<std::string>& input_names() const { return m_input_names; }
    const std::string& output_name() const { return m_output_name; }

    // Feeds the given inputs and returns the first output. Fails with the runtime's message (a
    // missing or unknown input, a bad shape, a failing kernel), or when the output does not hold
    // 32-bit floats.
    Result<OutputTensor> run(std::span<const InputTensor> inputs) const;

    OnnxSession(OnnxSession&& other) noexcept;
    OnnxSession& operator=(OnnxSession&& other) noexcept;
    ~OnnxSession();

private:
    OnnxSession(OrtSession* session, std::vector<std::string> input_names, std::string output_name)
        : m_session(session), m_input_names(std::move(input_names)), m_output_name(std::move(output_name)) {}

    OrtSession* m_session;
    std::vector<std::string> m_input_names;
    std::string m_output_name;
};

} // namespace platform::embedding
