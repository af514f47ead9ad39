// Managed state: at most one value per type for the life of the application. The first
// registration of a type wins; lookups by type take a short lock of the table. Any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace platform {

class StateManager {
public:
    // False (and `value` is dropped) when a value of T is already managed.
    template <class T>
    bool manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_mutex);
        return m_values.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    // The managed T, or nullptr when none is.
    template <class T>
    std::shared_ptr<T> try_state() const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(std::type_index(typeid(T)));
        if (it == m_values.end())
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

} // namespace platform
